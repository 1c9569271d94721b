#!/usr/bin/env python3
"""The two id-constant generators (market-data field ids, RT field ids) share
one list reader and header writer: each must still reproduce its checked-in
header byte for byte, and both must refuse a faulty list without writing."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
GENERATORS = [
    ("md_message/tools/gen_field_ids.py", "md_message/tools/field_ids.list",
     "md_message/include/MD/MD_FieldIDs.h"),
    ("vorn/tools/gen_rt_fields.py", "vorn/tools/rt_fields.list",
     "vorn/src/rt/include/vorn/rt_fields.h"),
]


def run(script, *args):
    return subprocess.run([sys.executable, os.path.join(ROOT, script)] + list(args),
                          capture_output=True, text=True, timeout=60)


class IdGenerators(unittest.TestCase):
    def test_each_generator_reproduces_its_checked_in_header(self):
        for script, listing, header in GENERATORS:
            with self.subTest(script=script), tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "out.h")
                r = run(script, os.path.join(ROOT, listing), out)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out, "rb") as a, open(os.path.join(ROOT, header), "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_the_generators_differ_only_around_the_constants(self):
        with tempfile.TemporaryDirectory() as tmp:
            listing = os.path.join(tmp, "ids.list")
            with open(listing, "w") as f:
                f.write("# comment\n@ 5\nFIVE\nSIX\n\n@ 100\nHUNDRED\n")
            texts = []
            for script, _, _ in GENERATORS:
                out = os.path.join(tmp, os.path.basename(script) + ".h")
                r = run(script, listing, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out) as f:
                    texts.append(f.read())
        self.assertIn("const FieldID FIVE = 5;\nconst FieldID SIX = 6;\n"
                      "const FieldID HUNDRED = 100;\n", texts[0])
        self.assertIn("const unsigned FIELD_ID_CONSTANT_COUNT = 3;", texts[0])
        self.assertIn("const int FIVE = 5;\nconst int SIX = 6;\nconst int HUNDRED = 100;\n",
                      texts[1])
        self.assertIn("const unsigned RT_FIELD_CONSTANT_COUNT = 3;", texts[1])

    def test_faulty_lists_are_refused_and_nothing_is_written(self):
        cases = [
            ("empty", "# only a comment\n", "no names"),
            ("name first", "FIRST\n@ 1\nSECOND\n", "name before the first"),
            ("bad id", "@ ten\nTEN\n", "not an id"),
            ("not an identifier", "@ 1\nTWO WORDS\n", "not an identifier"),
            ("digit first", "@ 1\n9LIVES\n", "not an identifier"),
            ("id repeated", "@ 1\nA\n@ 1\nB\n", "ids repeat"),
            ("ids backwards", "@ 5\nA\n@ 2\nB\n", "ids repeat"),
            ("id too large", "@ 65535\nA\nB\n", "outside 0 to 65535"),
            ("negative id", "@ -1\nA\n", "outside 0 to 65535"),
            ("name twice", "@ 1\nA\n@ 3\nA\n", "a name occurs twice"),
        ]
        for script, _, _ in GENERATORS:
            for name, text, message in cases:
                with self.subTest(script=script, case=name), \
                        tempfile.TemporaryDirectory() as tmp:
                    listing = os.path.join(tmp, "ids.list")
                    with open(listing, "w") as f:
                        f.write(text)
                    out = os.path.join(tmp, "out.h")
                    r = run(script, listing, out)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(message, r.stderr)
                    self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
