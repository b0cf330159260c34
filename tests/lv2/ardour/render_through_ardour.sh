#!/usr/bin/env bash
# Renders a mono WAV file through an LV2 plug-in in a real Ardour 7 session, headless, and renders
# the saved session again after loading it in a fresh Ardour process:
#
#   render_through_ardour.sh SESSION_DIR INPUT.wav OUTPUT.wav URI|- [SYMBOL=VALUE|#INDEX=VALUE ...]
#
# writes OUTPUT.wav (the first export) and OUTPUT.reloaded.wav (the export of the reloaded
# session) and leaves the session in SESSION_DIR (which must not exist yet) and the log of both
# runs in SESSION_DIR.log. `-` as URI renders with no plug-in. Exit status 0 when both exports
# were written, 1 otherwise (the log says why; its "harness: FAILED ..." line is printed on stderr).
#
# Ardour runs with its "None (Dummy)" backend (what ardour7-lua picks; no sound card, no JACK),
# the session at the input's sample rate with a mono master bus, and its configuration in a
# folder of the run (XDG_CONFIG_HOME), so the user's own Ardour settings are neither read nor
# changed. Each ardour7-lua run gets ARDOUR_HARNESS_TIMEOUT seconds (default 60) and runs in a
# process group of its own, which is killed whole if the run overstays or once it has reported
# "harness: done" and does not exit within 10 s. A run that Ardour itself crashes is run again, up
# to four times in all (see `step`).
set -uo pipefail

if [ $# -lt 4 ]; then
  echo "usage: $0 SESSION_DIR INPUT.wav OUTPUT.wav URI|- [SYMBOL=VALUE|#INDEX=VALUE ...]" >&2
  exit 2
fi
session=$1 input=$2 output=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
script=$here/render_through_ardour.lua
timeout=${ARDOUR_HARNESS_TIMEOUT:-60}
log=$session.log

for tool in ardour7-lua ardour7-new_session; do
  if ! command -v "$tool" >/dev/null; then
    echo "render_through_ardour: $tool is not installed (Debian package ardour)" >&2
    exit 1
  fi
done
if [ -e "$session" ]; then
  echo "render_through_ardour: $session exists already" >&2
  exit 1
fi
case $output in *.wav) ;; *) echo "render_through_ardour: $output must end in .wav" >&2; exit 1 ;; esac

config=$(mktemp -d /tmp/ardour-harness-config-XXXXXX)
child=
cleanup() {
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -KILL -- "-$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  rm -rf "$config"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Runs ardour7-lua with the script and its arguments in a process group of its own. Returns 0
# when the run reported "harness: done", 2 when Ardour died of a signal before that, 1 otherwise.
run_lua() {
  local mark
  mark=$(wc -l <"$log")
  XDG_CONFIG_HOME=$config setsid ardour7-lua "$script" "$@" >>"$log" 2>&1 </dev/null &
  child=$!
  local waited=0 done_at= killed=
  while kill -0 "$child" 2>/dev/null; do
    if [ -z "$done_at" ] && tail -n +"$((mark + 1))" "$log" | grep -q '^harness: done$'; then
      done_at=$waited
    fi
    if [ "$waited" -ge $((timeout * 10)) ] ||
      { [ -n "$done_at" ] && [ "$waited" -ge $((done_at + 100)) ]; }; then
      echo "harness: ardour7-lua (pid $child) still running after $((waited / 10)) s; killed" >>"$log"
      kill -KILL -- "-$child" 2>/dev/null
      killed=1
      break
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  wait "$child" 2>/dev/null
  local status=$?
  # Anything the run left in its process group (a plug-in's helper process) goes with it.
  kill -KILL -- "-$child" 2>/dev/null
  child=
  echo "harness: ardour7-lua exited with status $status" >>"$log"
  if tail -n +"$((mark + 1))" "$log" | grep -q '^harness: done$'; then return 0; fi
  if [ -z "$killed" ] && [ "$status" -gt 128 ] &&
    ! tail -n +"$((mark + 1))" "$log" | grep -q '^harness: FAILED'; then
    return 2
  fi
  return 1
}

# Runs one step (build or reload) up to four times while Ardour crashes: ardour7-lua 7.3 dies now
# and then of its own accord, in about one run in seven on a busy two-core machine, with or
# without a plug-in (heap corruption found by malloc in the save after an export, "double free or
# corruption" during an export). A build starts again from a new session. Every crash is logged.
step() {
  local attempt status
  for attempt in 1 2 3 4; do
    if [ "$1" = build ]; then
      rm -rf "$session"
      if ! XDG_CONFIG_HOME=$config ardour7-new_session -m 1 -s "${rate:-48000}" "$session" >>"$log" 2>&1; then
        echo "harness: FAILED ardour7-new_session could not create $session" >>"$log"
        return 1
      fi
    fi
    run_lua "$@"
    status=$?
    [ "$status" -ne 2 ] && return "$status"
    echo "harness: ardour7-lua crashed before finishing ($1, attempt $attempt)" >>"$log"
  done
  return 1
}

rate=$(od -An -tu4 -j24 -N4 "$input" 2>/dev/null | tr -d ' ')
: >"$log"
reloaded=${output%.wav}.reloaded.wav
if step build "$session" "$input" "$output" "$@" && step reload "$session" "$reloaded"; then
  exit 0
fi
grep '^harness: FAILED' "$log" >&2 || echo "render_through_ardour: Ardour did not finish (see $log)" >&2
exit 1
