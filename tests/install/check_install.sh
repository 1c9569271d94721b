#!/usr/bin/env bash
# Installs the build into a temporary prefix, then configures, builds and
# runs a tiny outside project against it with find_package(qrvqd).
set -euo pipefail
build_dir=$1 consumer_src=$2 cmake=$3 cxx=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build_dir" --prefix "$tmp/prefix" > "$tmp/install.log"
# Every installed header compiles on its own: nothing it needs was left out
# of the installed tree.
export tmp cxx
( cd "$tmp/prefix/include" && find . -name '*.h' | sed 's|^\./||' ) |
  xargs -P "$(nproc)" -I{} sh -c \
    'echo "#include <{}>" | "$cxx" -std=c++17 -fsyntax-only -I"$tmp/prefix/include" -x c++ - 2>"$tmp/hdr.$$.err" || { echo "installed header does not compile alone: {}"; cat "$tmp/hdr.$$.err"; exit 255; }' \
  || exit 1

"$cmake" -S "$consumer_src" -B "$tmp/build" -G Ninja \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$tmp/prefix" > "$tmp/configure.log" \
  || { cat "$tmp/configure.log"; exit 1; }
"$cmake" --build "$tmp/build" > "$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
"$tmp/build/consumer"

# The same through pkg-config.
PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig:$tmp/prefix/lib/x86_64-linux-gnu/pkgconfig" \
  pkg-config --exists qrvqd || { echo "pkg-config cannot find qrvqd"; exit 1; }
echo "install + find_package OK"
