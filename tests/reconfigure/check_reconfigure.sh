#!/usr/bin/env bash
# Configures the source tree into an empty build directory, then configures
# that directory again as `cmake BUILD_DIR` (or a script that turns an option
# on) does, and fails when a build command differs between the two: a
# changed compile command makes ninja rebuild everything it compiles. Nothing
# is compiled here.
set -euo pipefail
cmake=$1 ninja=$2 source_dir=$3 cc=$4 cxx=$5 build_type=$6 sanitize=${7:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" -S "$source_dir" -B "$tmp/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type" \
  -DQRVQD_SANITIZE="$sanitize" > "$tmp/first.log" || { cat "$tmp/first.log"; exit 1; }
"$ninja" -C "$tmp/build" -t commands > "$tmp/first.commands"
"$cmake" "$tmp/build" > "$tmp/second.log" || { cat "$tmp/second.log"; exit 1; }
"$ninja" -C "$tmp/build" -t commands > "$tmp/second.commands"
if ! diff "$tmp/first.commands" "$tmp/second.commands" > "$tmp/diff"; then
  echo "a second configure changed $(grep -c '^>' "$tmp/diff") of" \
    "$(wc -l < "$tmp/first.commands") build commands; the first that changed:"
  grep -m 1 '^<' "$tmp/diff"
  grep -m 1 '^>' "$tmp/diff"
  exit 1
fi
echo "a second configure left all $(wc -l < "$tmp/first.commands") build commands as they were"
