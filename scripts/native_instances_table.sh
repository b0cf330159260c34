#!/usr/bin/env bash
# How many eight-stage KR_Cascadix2 instances one host thread runs in real time, native beside
# bridged: lv2_plugin_bench runs N instances in one process, all once a period of FRAMES at
# 48 kHz, each period starting on the clock as a live host's does, and searches for the most
# instances whose periods' work keeps within the period (at most one period in a thousand over
# it); at that count and at sixteen instances, the processor share of the host and of the
# servers it started (a bridged plug-in's module works in a process of its own), as a share of
# one core. Under SCHED_FIFO 70 when the user may have it, as a real-time host's audio thread.
# Prints one Markdown table.
#
#   scripts/native_instances_table.sh [BUILD_DIR] [SECONDS] [FRAMES]
#                                     (default: build, 5 s per count, 64 frames)
#
# Both filters run LP at 1 kHz with Q 0.7 on noise at half of full scale.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Absolute: lilv cannot use a relative folder in LV2_PATH.
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-5}
frames=${3:-64}
. "$root/scripts/lilv_bench_env.sh"
fifo=()
if chrt -f 70 true 2>/dev/null; then fifo=(--fifo 70); fi

bench() {  # PLUGIN ARGUMENTS...
  "$build/lv2/plugin/lv2_plugin_bench" --plugin "$1" --frames "$frames" --seconds "$seconds" \
    "${fifo[@]}" "${@:2}"
}

printf '| plug-in | frames | 16 instances: cpu share | 16 instances: periods over | %s | %s | %s |\n' \
  "most instances within the period" "median load there" "cpu share there"
printf '|---|---:|---:|---:|---:|---:|---:|\n'
forms=(
  "KR_Cascadix2 (native), 8 stages|urn:modular-modules:lv2:KR_Cascadix2,filter_stages=8,q=0.7"
  "KR_Cascadix2 (bridged), 8 stages|urn:modhost:lv2:KR_Cascadix2,filter_stages=8,q=0.7"
)
for entry in "${forms[@]}"; do
  name=${entry%%|*}
  plugin=${entry#*|}
  # The trial row: instances periods over late median p99 max share.
  read -r share16 over16 periods16 < <(bench "$plugin" --instances 16 |
    awk '$1 == 16 { print $8, $3, $2 }')
  # The search's trials go to standard error, to be seen while it runs.
  bench "$plugin" --max-instances | tee "$work/search.txt" >&2
  # "most instances within the period: N (median load L%, cpu share S%, ...)"
  read -r most load share < <(sed -n \
    's/^most instances within the period: \([0-9]*\) (median load \([0-9.]*\)%, cpu share \([0-9.]*\)%.*/\1 \2 \3/p' \
    "$work/search.txt")
  printf '| %s | %s | %s | %s of %s | %s | %s%% | %s%% |\n' "$name" "$frames" "$share16" \
    "$over16" "$periods16" "$most" "$load" "$share"
done
