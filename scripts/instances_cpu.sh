#!/usr/bin/env bash
# Processor time of sixteen bridged KR_Cascadix2 instances (eight stages), each in a paced test
# host of its own (tests/lv2/host64/bridge_test_host) at 48 kHz for SECONDS, at 64 and 256 frames:
# the share of one core they took, hosts and servers together, as a Markdown table.
#
#   scripts/instances_cpu.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
work=$(mktemp -d /tmp/instances-cpu-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/tool/modhost" lv2 "$build/modules/all/libbiquad_cascade.so" --out "$work/cascade.lv2" >/dev/null
stages_port=$(awk '$1 == "plugin" { n++ } n == 1 && $1 == "port" && $3 == "list" && $4 == 5 { print $2 }' \
  "$work/cascade.lv2/bridge.map")

printf '| frames | instances | share of one core (hosts and servers) |\n|---|---|---|\n'
for frames in 64 256; do
  blocks=$((seconds * 48000 / frames))
  # The children's processor time (the hosts and, reaped by them, their servers).
  times=$( { /usr/bin/time -f '%U %S %e' bash -c "
    for k in \$(seq 16); do
      '$build/tests/lv2/host64/bridge_test_host' '$work/cascade.lv2' --paced --frames $frames \
        --blocks $blocks --control $stages_port=8 >/dev/null 2>&1 &
    done
    wait" ; } 2>&1 | tail -1)
  awk -v t="$times" -v f="$frames" 'BEGIN { split(t, v, " "); printf "| %d | 16 | %.1f %% |\n", f, 100 * (v[1] + v[2]) / v[3] }'
done
