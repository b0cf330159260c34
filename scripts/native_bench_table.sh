#!/usr/bin/env bash
# Our native plug-ins beside the bridged filter and Debian's native LV2 filters (x42's fil4,
# calf's Filter), every one fed noise at half of full scale, timed side by side by
# lv2_plugin_bench at 64, 256 and 1024 frames per call; and beside the filter's rows the module's
# own figure for the same stage count and block length from cascade_bench (the i386 library's
# processFiltering with the kernel it picks, fixed controls, noise in), with the ratio of the two;
# and the native filter's run() timed the way cascade_bench times the module (native_call_bench:
# Google Benchmark's CPU time per call, the same input on every call), with its ratio: the
# like-for-like comparison, where lv2_plugin_bench's is a live host's. Prints one Markdown table.
#
#   scripts/native_bench_table.sh [BUILD_DIR] [ROUNDS] [PAIRS]   (default: build, 30, 5)
#
# The benchmarks cannot share a process (the plug-ins' are 64-bit, the module's i386), so they run
# in PAIRS pairs, one right after the other: whatever else the machine does in a while falls on
# every figure of a pair. Each row gives the median over the pairs, and the ratio is the median of the
# pairs' ratios, with the lowest and highest beside it.
#
# Both of our filters run LP at 1 kHz with Q 0.7, as cascade_bench's fixed controls do; fil4 and
# Calf run their defaults. ns per sample: the median call and the 99th percentile of the calls
# (lv2_plugin_bench, wall clock); the module's figure and native_call_bench's are Google
# Benchmark's CPU time per call.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Absolute: lilv cannot use a relative folder in LV2_PATH.
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-30}
pairs=${3:-5}
. "$root/scripts/lilv_bench_env.sh"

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
# Each case runs 262144 frames a round (4096 calls of 64 frames): in rounds much shorter than a
# millisecond, the native cases ran in the wake of the bridged one (its servers still polling for
# a moment, caches filled by the client) and read up to a fifth slower than alone.
round_frames=262144

# Per pair, a line per figure: PAIR live ARG BLOCK MEDIAN P99 (lv2_plugin_bench), or
# PAIR call STAGES BLOCK NS (native_call_bench) or PAIR module STAGES BLOCK NS (cascade_bench),
# NS per sample.
: >"$work/figures.txt"
# Both Google Benchmark programs run each case five times (0.1 s each) and give the median: one
# run of a case is as long as a spell of other work on a shared machine, and a spell caught in
# it would be that pair's figure.
gbench_options=(--benchmark_repetitions=5 --benchmark_min_time=0.1
  --benchmark_report_aggregates_only=true --benchmark_out_format=csv)
# The medians in Google Benchmark's CSV as figures of KIND.
gbench_figures() {  # PAIR KIND CSV
  awk -F, -v pair="$1" -v kind="$2" '$1 ~ /\/fixed\/stages:.*_median"$/ && $5 == "ns" {
    split($1, part, /[:\/"_]/); print pair, kind, part[5], part[7], $4 / part[7] }' "$3"
}
for pair in $(seq "$pairs"); do
  "$build/lv2/plugin/lv2_plugin_bench" --rounds "$rounds" --round-frames "$round_frames" \
    --blocks 64,256,1024 "${arguments[@]}" >"$work/plugins.txt"
  [ "$pair" = 1 ] && grep '^# load average' "$work/plugins.txt" | sed 's/^# /lv2_plugin_bench: /' >&2
  awk -v pair="$pair" '!/^#/ && NR > 1 && NF >= 5 && $2 ~ /^[0-9]+$/ {
    print pair, "live", $1, $2, $4, $5 }' "$work/plugins.txt" >>"$work/figures.txt"
  "$build/lv2/plugin/native_call_bench" "$build/lv2/bundles/modular-modules-KR_Cascadix2.lv2" \
    "${gbench_options[@]}" --benchmark_out="$work/call.csv" >/dev/null 2>&1
  gbench_figures "$pair" call "$work/call.csv" >>"$work/figures.txt"
  "$build/bench/cascade_bench" --benchmark_filter='^Library/fixed/stages:[128]/block:(64|256|1024)$' \
    "${gbench_options[@]}" --benchmark_out="$work/module.csv" >/dev/null 2>&1
  gbench_figures "$pair" module "$work/module.csv" >>"$work/figures.txt"
done

# The median of the numbers on standard input, or nothing.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.3f", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'; }
# PAIR FIGURE lines of KIND for KEY (an argument or a stage count) and BLOCK; COLUMN: 5 or 6.
figures() {  # KIND KEY BLOCK [COLUMN]
  awk -v kind="$1" -v key="$2" -v block="$3" -v column="${4:-5}" \
    '$2 == kind && $3 == key && $4 == block { print $1, $column }' "$work/figures.txt" | sort
}
# The median of the pairs' ratios of two figure lists, with the lowest and highest.
ratio() {  # FIGURES OVER_FIGURES
  local ratios
  ratios=$(join <(echo "$1") <(echo "$2") | awk '{ printf "%.4f\n", $2 / $3 }')
  [ -z "$ratios" ] && { echo "-"; return; }
  awk -v m="$(median <<<"$ratios")" -v lo="$(sort -g <<<"$ratios" | head -1)" \
    -v hi="$(sort -g <<<"$ratios" | tail -1)" 'BEGIN { printf "%.2fx (%.2f to %.2f)", m, lo, hi }'
}

echo "| plug-in | frames | live host: median ns/sample | live host: p99 ns/sample | module ns/sample (cascade_bench) | live host / module | run() timed as the module, ns/sample (native_call_bench) | that / module |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for entry in "${plugins[@]}"; do
  name=${entry%%|*}
  plugin_arg=${entry#*|}
  stages=${plugin_arg##*|}
  plugin_arg=${plugin_arg%|*}
  for block in 64 256 1024; do
    live=$(figures live "$plugin_arg" "$block")
    median_ns=$(cut -d' ' -f2 <<<"$live" | median)
    p99_ns=$(figures live "$plugin_arg" "$block" 6 | cut -d' ' -f2 | median)
    module="-" live_ratio="-" call="-" call_ratio="-"
    if [ -n "$stages" ]; then
      module_figures=$(figures module "$stages" "$block")
      module=$(cut -d' ' -f2 <<<"$module_figures" | median)
      live_ratio=$(ratio "$live" "$module_figures")
      if [[ $name == *native* ]]; then
        call_figures=$(figures call "$stages" "$block")
        call=$(cut -d' ' -f2 <<<"$call_figures" | median)
        call_ratio=$(ratio "$call_figures" "$module_figures")
      fi
    fi
    printf '| %s | %s | %.2f | %.2f | %s | %s | %s | %s |\n' "$name" "$block" "$median_ns" \
      "$p99_ns" "${module:--}" "$live_ratio" "${call:--}" "$call_ratio"
  done
done
