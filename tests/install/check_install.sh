#!/usr/bin/env bash
# Installs the build into a temporary prefix, then configures, builds and
# runs a tiny outside project against it with find_package(qrvqd), and the
# same program again through pkg-config.
set -euo pipefail
build_dir=$1 consumer_src=$2 cmake=$3 cxx=$4 source_dir=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build_dir" --prefix "$tmp/prefix" > "$tmp/install.log"
inc="$tmp/prefix/include/qrvqd"
[ -f "$inc/vorn/Logger.h" ] || { echo "public headers are not under include/qrvqd/"; exit 1; }
# Every installed header compiles on its own: nothing it needs was left out
# of the installed tree.
export inc cxx tmp
( cd "$inc" && find . -name '*.h' | sed 's|^\./||' ) |
  xargs -P "$(nproc)" -I{} sh -c \
    'echo "#include <{}>" | "$cxx" -std=c++17 -fsyntax-only -I"$inc" -x c++ - 2>"$tmp/hdr.$$.err" || { echo "installed header does not compile alone: {}"; cat "$tmp/hdr.$$.err"; exit 255; }' \
  || exit 1

# The outside program includes every public header of the consumer and of the
# message model, as an application would.
all="$tmp/all_public.h"
{
  for dir in "$source_dir"/toolkit/cpp/src/*/include; do
    ( cd "$dir" && find . -maxdepth 1 -name '*.h' )
  done | sort
  ( cd "$source_dir/md_message/include" && find MD -name '*.h' | sort )
} | sed 's|^\./||; s|.*|#include <&>|' > "$all"
grep -q 'MD/MD_Message.h' "$all" && grep -q '<Error.h>' "$all" || { echo "public header list is incomplete"; exit 1; }

"$cmake" -S "$consumer_src" -B "$tmp/build" -G Ninja \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  -DQRVQD_ALL_PUBLIC_HEADERS="$all" > "$tmp/configure.log" \
  || { cat "$tmp/configure.log"; exit 1; }
"$cmake" --build "$tmp/build" > "$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
"$tmp/build/consumer"

# The same program through pkg-config.
export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig:$tmp/prefix/lib/x86_64-linux-gnu/pkgconfig"
pkg-config --exists qrvqd || { echo "pkg-config cannot find qrvqd"; exit 1; }
# shellcheck disable=SC2046
"$cxx" -std=c++17 -o "$tmp/consumer_pc" "$consumer_src/main.cpp" \
  -DQRVQD_ALL_PUBLIC_HEADERS="\"$all\"" $(pkg-config --cflags --libs qrvqd) \
  -Wl,-rpath,"$(pkg-config --variable=libdir qrvqd)" \
  || { echo "the program does not build through pkg-config"; exit 1; }
"$tmp/consumer_pc"
echo "install + find_package + pkg-config OK"
