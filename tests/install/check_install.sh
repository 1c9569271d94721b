#!/usr/bin/env bash
# Installs the build into a temporary prefix, then configures, builds and
# runs a tiny outside project against it with find_package(qrvqd), and the
# same program again through pkg-config; then builds the README's quick start
# from the README's own text both ways, and the installed examples on their own.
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

# The quick start as the README writes it: its program, its CMakeLists.txt
# and its pkg-config command line, each taken from the first fenced block of
# that language in the section.
section() {
  awk -v lang="$1" '/^## /{q=($0=="## Quick start")} q&&$0=="```"lang{f=1;next} f&&$0=="```"{exit} f' \
    "$source_dir/README.md"
}
qs="$tmp/quick_start"
mkdir -p "$qs"
section cpp > "$qs/first_consumer.cpp"
section cmake > "$qs/CMakeLists.txt"
section sh > "$qs/build.sh"
for f in first_consumer.cpp CMakeLists.txt build.sh; do
  [ -s "$qs/$f" ] || { echo "README quick start: no block for $f"; exit 1; }
done
# Both recipes build at once, and the installed examples (on their own, with
# the CMakeLists.txt installed beside them) in the same outside project.
( cd "$qs" && PATH="$(dirname "$cxx"):$PATH" bash -e build.sh ) > "$tmp/qs_pc.log" 2>&1 &
pc_pid=$!
outside="$tmp/outside"
mkdir -p "$outside"
examples="$tmp/prefix/share/doc/qrvqd/examples"
{
  echo 'cmake_minimum_required(VERSION 3.16)'
  echo 'project(outside CXX)'
  echo "add_subdirectory(\"$qs\" quick_start)"
  if [ -d "$examples" ]; then echo "add_subdirectory(\"$examples\" examples)"; fi
} > "$outside/CMakeLists.txt"
"$cmake" -S "$outside" -B "$outside/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$tmp/prefix" > "$tmp/outside.log" 2>&1 &&
  "$cmake" --build "$outside/build" >> "$tmp/outside.log" 2>&1 ||
  { echo "the README quick start (find_package) or the installed examples do not build:"
    cat "$tmp/outside.log"; exit 1; }
wait "$pc_pid" ||
  { echo "README quick start does not build through pkg-config:"; cat "$tmp/qs_pc.log"; exit 1; }

check_usage() {
  set +e
  "$1" > "$tmp/usage.out" 2>&1
  local rc=$?
  set -e
  [ "$rc" = 2 ] && grep -q '^usage: first_consumer' "$tmp/usage.out" ||
    { echo "$1 without arguments: exit $rc"; cat "$tmp/usage.out"; exit 1; }
}
check_usage "$qs/first_consumer"
check_usage "$outside/build/quick_start/first_consumer"

# The quick start as a new user runs it: against the feed simulator, from a
# working directory holding only the OTP directory and an empty etc/ (no
# counter file, no dictionary), as the README's first run asks. It must print
# whole messages, fields and all, store the fetched dictionary, and its clean
# subscribe-disconnect run must leave no ERROR line on standard error, where
# the library logs by default, and no field it could not decode. Three lines
# are expected all the same: the one the README announces for a first run
# (the counter file not there yet), and those of answers that reach the
# consumer after its disconnect (the unsubscribe the server confirms once the
# data subscription ends, and the log-out answer), which no request waits for
# any more.
mkfifo "$tmp/sim.in"
/usr/bin/python3 "$source_dir/tests/common/feed_simulator/feed_simulator.py" --max-seconds 120 \
  <"$tmp/sim.in" >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
exec 3>"$tmp/sim.in"
trap 'exec 3>&-; wait "$sim_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 300); do
  [ -s "$tmp/sim.out" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "feed simulator did not start"; cat "$tmp/sim.err"; exit 1; }
  sleep 0.1
done
start_line=$(head -n 1 "$tmp/sim.out")
sim() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$start_line" "$1"; }
ca=$(sim ca)
if [ ! -f "$ca" ]; then printf '%s\n' "$ca" >"$tmp/ca.pem"; ca="$tmp/ca.pem"; fi
run="$tmp/fresh"
mkdir -p "$run/otp" "$run/etc"
(umask 077; sim key >"$tmp/key")
topic="1|EQ|US|ABC|"
set +e
( cd "$run" && env -u CONFIG_PATH CURLOPT_CAINFO="$ca" "$qs/first_consumer" "$(sim auth)" \
    "$(sim user)" "$(sim serial)" "$(sim key_id)" "$tmp/key" "$(sim counter)" "$run/otp" "$topic" \
    >"$tmp/qs.out" 2>"$tmp/qs.err" )
rc=$?
set -e
[ "$rc" = 0 ] || { echo "README quick start run: exit $rc"; cat "$tmp/qs.err"; exit 1; }
first_run="Unable to read OTP counter file $run/otp/$(sim key_id).data: No such file or directory"
grep -qF "$first_run" "$tmp/qs.err" ||
  { echo "README quick start run did not log its first run:"; head -40 "$tmp/qs.err"; exit 1; }
late_answer=", but (there is no pending request for that topic|no request with that id exists)\$"
if grep -E '^(ERROR|PANIC)|Bad Field' "$tmp/qs.err" | grep -vF "$first_run" |
  grep -vE "$late_answer" > "$tmp/qs.bad"; then
  echo "README quick start run logged errors:"; head -40 "$tmp/qs.bad"; exit 1
fi
[ -f "$run/etc/field_map.txt" ] || { echo "README quick start run stored no dictionary"; exit 1; }
# Every message printed under its topic carries its named fields.
awk -v topic="$topic" '
  $0 == topic { if (open && !fields) bare++; open = 1; fields = 0; n++; next }
  open && /^(LAST|QRV_PRODUCT_CODE|VENDOR_SYMBOL) +=/ { fields = 1 }
  END { if (open && !fields) bare++; if (n < 2 || bare > 0) { print n " messages, " bare " without fields"; exit 1 } }
' "$tmp/qs.out" || { echo "README quick start run:"; head -40 "$tmp/qs.out"; exit 1; }

if [ -f "$source_dir/examples/CMakeLists.txt" ]; then
  [ -d "$examples" ] || { echo "the examples are not installed"; exit 1; }
  for name in subscribe_print poll_loop recover_range; do
    [ -x "$outside/build/examples/$name" ] || { echo "installed example $name was not built"; exit 1; }
  done
fi
echo "install + find_package + pkg-config + quick start + examples OK"
