#!/usr/bin/env bash
# Xruns of a JACK server with the dummy backend (48 kHz) at 32, 64, 256 and 1024-frame periods
# while jalv runs one native plug-in for SECONDS, beside the same run with no plug-in at all and
# with Debian's native filters in jalv, as a Markdown table: on a machine shared with other work
# the server's own xruns show in the no-plug-in column, those of a client process in the columns
# of Debian's plug-ins, and those our plug-ins cause are the difference. Real-time scheduling
# (SCHED_FIFO 70) when the user may have it, else the server runs without.
#
#   scripts/native_xrun_table.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
work=$(mktemp -d /tmp/native-xrun-XXXXXX)
jack_name="native-xrun-$$"
jackd_pid=
cleanup() {
  [ -n "$jackd_pid" ] && kill "$jackd_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export JACK_DEFAULT_SERVER=$jack_name
export LV2_PATH="$build/lv2/bundles:/usr/lib/lv2"
realtime=(-R -P 70)
if ! chrt -f 70 true 2>/dev/null; then realtime=(-r); fi

run_case() {  # PERIOD URI (or "none")
  jackd -n "$jack_name" "${realtime[@]}" -d dummy -r 48000 -p "$1" >"$work/jackd.log" 2>&1 &
  jackd_pid=$!
  for _ in $(seq 50); do jack_lsp 2>/dev/null | grep -q system:playback_1 && break; sleep 0.1; done
  if [ "$2" = none ]; then
    sleep "$seconds"
  else
    sleep "$seconds" | jalv -n xrun "$2" >"$work/jalv.log" 2>&1 || true
  fi
  kill "$jackd_pid"; wait "$jackd_pid" 2>/dev/null || true
  jackd_pid=
  grep -c XRun "$work/jackd.log" || true
}

# Debian's native filters beside ours: the xruns any in-process plug-in brings along (jalv as a
# client of the server) show in their columns.
cases=(none urn:modular-modules:lv2:KR_Cascadix2 urn:modular-modules:lv2:KR_Cascadix2:cv
       urn:modular-modules:lv2:pw:Quantizer 'http://gareus.org/oss/lv2/fil4#mono'
       http://calf.sourceforge.net/plugins/Filter)
printf '| period (frames) | no plug-in | KR_Cascadix2 | KR_Cascadix2 (CV) | pw:Quantizer | x42 fil4 mono | Calf Filter |\n'
printf '|---|---|---|---|---|---|---|\n'
for period in 32 64 256 1024; do
  row="| $period"
  for uri in "${cases[@]}"; do row="$row | $(run_case "$period" "$uri")"; done
  printf '%s |\n' "$row"
done
