#!/usr/bin/env bash
# The shared library carries its SONAME and puts every symbol it exports
# under one version node; nothing else leaks into the dynamic symbol table.
set -euo pipefail
lib=$1
node=QRVQD_1.0.11

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libqrvqd.so.1" ]; then
  echo "unexpected SONAME: '$soname'"; exit 1
fi

# Defined dynamic symbols (section other than *UND*), skipping the version node itself.
defined=$(objdump -T "$lib" | awk '$0 ~ /^[0-9a-f]+ / && $0 !~ /\*UND\*/' | grep -v -E "[[:space:]]$node\$" || true)
exported=$(objdump -T "$lib" | awk '$0 ~ /^[0-9a-f]+ / && $0 !~ /\*UND\*/' | grep -c -E "[[:space:]]$node[[:space:]]" || true)
stray=$(printf '%s\n' "$defined" | grep -v -E "[[:space:]]$node[[:space:]]" | grep -v '^$' || true)
if [ -n "$stray" ]; then
  echo "symbols exported outside $node:"; printf '%s\n' "$stray" | head -20; exit 1
fi
if [ "$exported" -eq 0 ]; then
  echo "no symbol exported under $node"; exit 1
fi
# Operations kept for the library's own subclasses stay out of the table.
demangled=$(objdump -TC "$lib")
for internal in 'vorn::TcpConnection::abort_drain()'; do
  if grep -qF " $internal" <<<"$demangled"; then
    echo "internal operation exported: $internal"; exit 1
  fi
done
echo "SONAME $soname, $exported symbols under $node"
