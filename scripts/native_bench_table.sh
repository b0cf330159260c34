#!/usr/bin/env bash
# Our native plug-ins beside the bridged filter and Debian's native LV2 filters (x42's fil4,
# calf's Filter), every one fed noise at half of full scale, timed side by side in one run of
# lv2_plugin_bench at 64, 256 and 1024 frames per call; and beside the filter's rows the module's
# own figure for the same stage count and block length from cascade_bench (the i386 library's
# processFiltering with the kernel it picks, fixed controls, noise in), with the ratio of the two.
# Prints one Markdown table.
#
#   scripts/native_bench_table.sh [BUILD_DIR] [ROUNDS]     (default: build, 500 rounds)
#
# Both of our filters run LP at 1 kHz with Q 0.7, as cascade_bench's fixed controls do; fil4 and
# Calf run their defaults. ns per sample: the median call and the 99th percentile of the calls
# (lv2_plugin_bench, wall clock); the module's figure is the median of five repetitions of
# cascade_bench's mean CPU time per call.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Absolute: lilv cannot use a relative folder in LV2_PATH.
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-500}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/bundles"
"$build/tool/modhost" lv2 "$build/modules/all/libbiquad_cascade.so" \
  --out "$work/bundles/cascade.lv2" >/dev/null
export LV2_PATH="$build/lv2/bundles:$work/bundles:/usr/lib/lv2"

filter=urn:modular-modules:lv2:KR_Cascadix2
# name|plug-in as lv2_plugin_bench takes it|stages for the module's figure (empty: none)
plugins=(
  "KR_Cascadix2 (native), 1 stage|$filter,filter_stages=1,q=0.7|1"
  "KR_Cascadix2 (native), 2 stages|$filter,filter_stages=2,q=0.7|2"
  "KR_Cascadix2 (native), 8 stages|$filter,filter_stages=8,q=0.7|8"
  "pw:Quantizer (native)|urn:modular-modules:lv2:pw:Quantizer|"
  "KR_Cascadix2 (bridged), 8 stages|urn:modhost:lv2:KR_Cascadix2,filter_stages=8,q=0.7|8"
  "x42 fil4 mono (native)|http://gareus.org/oss/lv2/fil4#mono|"
  "calf Filter (native, stereo)|http://calf.sourceforge.net/plugins/Filter|"
)
arguments=()
for entry in "${plugins[@]}"; do
  plugin_arg=${entry#*|}
  arguments+=(--plugin "${plugin_arg%|*}")
done
"$build/lv2/plugin/lv2_plugin_bench" --rounds "$rounds" --blocks 64,256,1024 "${arguments[@]}" \
  >"$work/plugins.txt"

# The module's figures: Library/fixed/stages:S/block:B, ns per call, median of the repetitions.
if [ -x "$build/bench/cascade_bench" ]; then
  "$build/bench/cascade_bench" --benchmark_filter='^Library/fixed/stages:[128]/block:(64|256|1024)$' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$work/module.csv" --benchmark_out_format=csv >/dev/null 2>&1
else
  : >"$work/module.csv"
fi
module_ns() {  # STAGES BLOCK: ns per sample, or nothing
  awk -F, -v name="\"Library/fixed/stages:$1/block:$2_median\"" -v block="$2" \
    '$1 == name && $5 == "ns" { printf "%.3f", $4 / block }' "$work/module.csv"
}

grep '^# load average' "$work/plugins.txt" | sed 's/^# /lv2_plugin_bench: /' >&2
echo "| plug-in | frames | median ns/sample | p99 ns/sample | module ns/sample (cascade_bench) | ratio to the module |"
echo "|---|---:|---:|---:|---:|---:|"
for entry in "${plugins[@]}"; do
  name=${entry%%|*}
  plugin_arg=${entry#*|}
  stages=${plugin_arg##*|}
  plugin_arg=${plugin_arg%|*}
  for block in 64 256 1024; do
    read -r median p99 < <(awk -v plugin_arg="$plugin_arg" -v block="$block" \
      '$1 == plugin_arg && $2 == block { print $4, $5 }' "$work/plugins.txt")
    module=""
    [ -n "$stages" ] && module=$(module_ns "$stages" "$block")
    if [ -n "$module" ]; then
      ratio=$(awk -v a="$median" -v b="$module" 'BEGIN { printf "%.2fx", a / b }')
    else
      module="-"
      ratio="-"
    fi
    printf '| %s | %s | %.2f | %.2f | %s | %s |\n' "$name" "$block" "$median" "$p99" "$module" \
      "$ratio"
  done
done
