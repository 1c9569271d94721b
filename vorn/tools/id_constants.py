"""Turns a list of named ids into a C++ header of constants.

The list: blank lines and lines starting with '#' are skipped; '@ <id>' sets
the id of the next name; every other line is a name and takes one more than
the name before it. A list with no name, a name before the first '@' line, a
name that is not an identifier, ids that repeat, go backwards or exceed 65535,
or a name given twice is refused with a message naming the fault.

Used by the generators of the market-data field ids (md_message/tools) and of
the RT field ids (vorn/tools), which differ only in what they write around the
constants.
"""
import sys


class ListError(Exception):
    pass


def read_list(path):
    """The (id, name) pairs of the list at `path`, checked."""
    entries = []
    next_id = None
    with open(path) as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("@"):
                try:
                    next_id = int(line[1:])
                except ValueError:
                    raise ListError("%s:%d: not an id: %r" % (path, lineno, line[1:].strip()))
                continue
            if next_id is None:
                raise ListError("%s:%d: name before the first '@ <id>' line" % (path, lineno))
            if not line.replace("_", "").isalnum() or line[0].isdigit():
                raise ListError("%s:%d: not an identifier: %r" % (path, lineno, line))
            entries.append((next_id, line))
            next_id += 1
    if not entries:
        raise ListError("%s: no names" % path)
    ids = [i for i, _ in entries]
    names = [n for _, n in entries]
    if ids != sorted(set(ids)) or ids[0] < 0 or ids[-1] > 65535:
        raise ListError("ids repeat, go backwards or lie outside 0 to 65535")
    if len(set(names)) != len(names):
        raise ListError("a name occurs twice")
    return entries


def render(entries, banner, includes, namespaces, preamble, value_type, count_name):
    """The header text: `banner` comment lines, the `includes`, then inside
    the nested `namespaces` the `preamble` lines, one constant of `value_type`
    per entry and the number of entries as `count_name`."""
    out = ["// " + line if line else "//" for line in banner]
    out.append("#pragma once")
    out.append("")
    for header in includes:
        out.append("#include <%s>" % header)
    if includes:
        out.append("")
    for ns in namespaces:
        out.append("namespace %s {" % ns)
    out.append("")
    for line in preamble:
        out.append(line)
    if preamble:
        out.append("")
    for i, n in entries:
        out.append("const %s %s = %d;" % (value_type, n, i))
    out.append("")
    out.append("const unsigned %s = %d;" % (count_name, len(entries)))
    out.append("")
    for ns in reversed(namespaces):
        out.append("}  // namespace %s" % ns)
    return "\n".join(out) + "\n"


def main(argv, default_src, default_dst, **layout):
    """Command line of a generator: [list] [header], defaulting to the given
    paths. Returns the exit status."""
    src = argv[1] if len(argv) > 1 else default_src
    dst = argv[2] if len(argv) > 2 else default_dst
    try:
        entries = read_list(src)
    except (ListError, OSError) as e:
        sys.stderr.write("%s\n" % e)
        return 1
    text = render(entries, **layout)
    with open(dst, "w") as f:
        f.write(text)
    return 0
