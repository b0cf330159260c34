#!/usr/bin/env bash
# Xruns of a real-time JACK server (dummy backend, SCHED_FIFO 70, 48 kHz, 64-frame periods) with
# two busy loops beside it, while jalv runs one plug-in for 10 s: the bridged KR_Cascadix2 (both
# forms), Debian's Calf Filter and x42 fil4, and no plug-in at all, as a Markdown table. Needs a
# release build and root (or rtprio rights) for SCHED_FIFO.
#
#   scripts/xrun_table.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
work=$(mktemp -d /tmp/xrun-table-XXXXXX)
jack_name="xrun-table-$$"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export JACK_DEFAULT_SERVER=$jack_name MODHOST_LV2_STATS=1
export LV2_PATH="$work/bundles:/usr/lib/lv2"
"$build/tool/modhost" lv2 "$build/modules/all/libbiquad_cascade.so" --out "$work/bundles/cascade.lv2" >/dev/null

run_case() {  # NAME URI (or "none")
  jackd -n "$jack_name" -R -P 70 -d dummy -r 48000 -p 64 >"$work/jackd.log" 2>&1 &
  local jackd_pid=$!
  for _ in $(seq 50); do jack_lsp 2>/dev/null | grep -q system:playback_1 && break; sleep 0.1; done
  # Two busy loops, one per core, at normal priority.
  (while :; do :; done) & local busy1=$!
  (while :; do :; done) & local busy2=$!
  pids=("$jackd_pid" "$busy1" "$busy2")
  : >"$work/jalv.log"
  if [ "$2" = none ]; then
    sleep "$seconds"
  else
    sleep "$seconds" | jalv -n xrun "$2" >"$work/jalv.log" 2>&1 || true
  fi
  kill "$busy1" "$busy2"; kill "$jackd_pid"; wait 2>/dev/null || true
  pids=()
  local missed slow
  # "N missed waits, ... M slow round trips" from the bridged plug-in's summary.
  missed=$(awk '{ for (k = 2; k <= NF; ++k) if ($k == "missed" && $(k + 1) ~ /^waits/) v = $(k - 1) }
                END { print (v == "" ? "-" : v) }' "$work/jalv.log")
  slow=$(awk '{ for (k = 2; k <= NF; ++k) if ($k == "slow" && $(k + 1) == "round") v = $(k - 1) }
              END { print (v == "" ? "-" : v) }' "$work/jalv.log")
  printf '| %s | %s | %s | %s |\n' "$1" "$(grep -c XRun "$work/jackd.log" || true)" "$missed" "$slow"
}

printf '| plug-in (jalv, %s s) | xruns | missed waits | slow round trips |\n|---|---|---|---|\n' "$seconds"
run_case "no plug-in" none
run_case "KR_Cascadix2, bridged" urn:modhost:lv2:KR_Cascadix2
run_case "KR_Cascadix2, bridged, CV form" urn:modhost:lv2:KR_Cascadix2:cv
run_case "Calf Filter" http://calf.sourceforge.net/plugins/Filter
run_case "x42 fil4 (mono)" http://gareus.org/oss/lv2/fil4#mono
