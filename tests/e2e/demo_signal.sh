#!/usr/bin/env bash
# Runs scripts/demo, sends SIGNAL to the demo alone once its example has
# printed a message, and prints how the demo ended, how long after the
# signal, every process the demo had started that outlived it, and every
# file it left in its temporary directory.
#
# The simulator is held stopped from just before the signal until the demo
# has sent it its SIGTERM: by then the example must have ended, stopped
# before the simulator whose end it would otherwise report. With a second
# signal (SIGNAL,SIGNAL2), that one comes while the demo is still waiting
# for the simulator to end.
#
# Usage: demo_signal.sh DEMO SIGNAL[,SIGNAL2] [demo option]...
set -u
demo=$1
IFS=, read -r signal again <<<"$2"
shift 2
work="$(mktemp -d)"
out="$work/out"
mkdir "$work/tmp"
trap 'rm -rf "$work"' EXIT

# Whether a signal (by name) waits in the process's shared pending set.
pending() {
  local mask
  mask="$(sed -n 's/^ShdPnd:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)" || return 1
  [ -n "$mask" ] && (((16#$mask >> ($(kill -l "$2") - 1)) & 1))
}

# Whether the process has ended: gone, or a zombie.
ended() {
  local line fields
  line="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  fields=(${line##*) })
  [ "${fields[0]}" = Z ]
}

# Waits up to 60 s for a condition; names it when it does not come.
wait_for() {
  local what=$1 by=$((SECONDS + 60))
  shift
  until "$@"; do
    if [ "$SECONDS" -ge "$by" ]; then
      echo "demo_signal: $what"
      return 1
    fi
    sleep 0.05
  done
}

# Job control gives the demo its own process group and leaves its SIGINT as
# a terminal's job has it: a background command of a script ignores SIGINT,
# and a signal ignored at a shell's start cannot be trapped there.
set -m
TMPDIR="$work/tmp" "$demo" "$@" </dev/null >"$out" 2>&1 &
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
simulator=""
example=""
for stat in /proc/[0-9]*/stat; do
  line="$(cat "$stat" 2>/dev/null)" || continue
  fields=(${line##*) })
  [ "${fields[1]}" = "$demo_pid" ] || continue
  pid="${line%% *}"
  children+=("$pid")
  if grep -q feed_simulator "/proc/$pid/cmdline" 2>/dev/null; then
    simulator=$pid
  else
    example=$pid
  fi
done

kill -STOP "$simulator"
sent=$SECONDS
kill -"$signal" "$demo_pid"
wait_for "the simulator got no SIGTERM" pending "$simulator" TERM
if [ -n "$again" ]; then
  kill -"$again" "$demo_pid"
  wait_for "the demo kept SIG$again pending" eval '! pending "$demo_pid" "$again"'
fi
wait_for "the example ran on once the simulator was being stopped" ended "$example"
kill -CONT "$simulator"
wait "$demo_pid"
rc=$?
took=$((SECONDS - sent))
cat "$out"
echo "demo_signal: the demo ended with $rc, $took s after SIG$signal"

# A child that outlived it is taken over and reaped by another process: one
# still there a while later, not a zombie, was left running.
left_by=$((SECONDS + 30))
for pid in "${children[@]}"; do
  until ended "$pid"; do
    if [ "$SECONDS" -ge "$left_by" ]; then
      echo "demo_signal: left running: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
      break
    fi
    sleep 0.1
  done
done
left="$(ls -A "$work/tmp")"
[ -z "$left" ] || echo "demo_signal: left behind: ${left//$'\n'/ }"
