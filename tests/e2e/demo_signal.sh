#!/usr/bin/env bash
# Runs scripts/demo, sends SIGNAL to the demo alone once its example has
# printed a message, and prints how the demo ended, how long after the
# signal, and every process the demo had started that outlived it.
#
# Usage: demo_signal.sh DEMO SIGNAL [demo option]...
set -u
demo=$1
signal=$2
shift 2
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

# Job control gives the demo its own process group and leaves its SIGINT as
# a terminal's job has it: a background command of a script ignores SIGINT,
# and a signal ignored at a shell's start cannot be trapped there.
set -m
"$demo" "$@" </dev/null >"$out" 2>&1 &
demo_pid=$!
set +m

# The build may come first: as long as the demo's own limit on it.
printed_by=$((SECONDS + 900))
until grep -q '^1|EQ|US|ABC|$' "$out"; do
  if ! kill -0 "$demo_pid" 2>/dev/null || [ "$SECONDS" -ge "$printed_by" ]; then
    cat "$out"
    echo "demo_signal: the example printed no message"
    kill -KILL "$demo_pid" 2>/dev/null
    exit 1
  fi
  sleep 0.1
done

# The demo's children: the simulator and the example.
children=()
for stat in /proc/[0-9]*/stat; do
  line="$(cat "$stat" 2>/dev/null)" || continue
  fields=(${line##*) })
  [ "${fields[1]}" = "$demo_pid" ] && children+=("${line%% *}")
done

sent=$SECONDS
kill -"$signal" "$demo_pid"
wait "$demo_pid"
rc=$?
took=$((SECONDS - sent))
cat "$out"
echo "demo_signal: the demo ended with $rc, $took s after SIG$signal"

# A child that outlived it is taken over and reaped by another process: one
# still there a while later, not a zombie, was left running.
left_by=$((SECONDS + 30))
for pid in "${children[@]}"; do
  while line="$(cat "/proc/$pid/stat" 2>/dev/null)"; do
    fields=(${line##*) })
    [ "${fields[0]}" = Z ] && break
    if [ "$SECONDS" -ge "$left_by" ]; then
      echo "demo_signal: left running: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
      break
    fi
    sleep 0.1
  done
done
