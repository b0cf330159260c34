#!/usr/bin/env bash
# Times the bridged modules with Debian's lv2bench beside Debian's native LV2 filters (x42's
# fil4, calf's Filter) at 64, 256 and 1024 frames per call, and prints one Markdown table of
# nanoseconds per sample (lv2bench's wall-clock time for all frames, divided by the frames; the
# median of RUNS runs, since a single run moves with whatever else the machine does).
#
#   scripts/lv2bench_table.sh [BUILD_DIR] [FRAMES] [RUNS]
#                                  (default: build, 4800000 frames = 100 s at 48 kHz, 5 runs)
#
# lv2bench runs every plug-in with its ports' defaults, so the filter's stage counts come from
# copies of its bundle whose "Filter Stages" default (and URI) are changed. The bridged figures
# include the whole round trip to the server process; the native ones run in lv2bench itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
frames=${2:-4800000}
runs=${3:-5}
modhost="$build/tool/modhost"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$modhost" lv2 "$build/modules/all/libbiquad_cascade.so" --out "$work/cascade.lv2" >/dev/null
"$modhost" lv2 "$build/modules/all/libstep_quantizer.so" --out "$work/quantizer.lv2" >/dev/null
for stages in 1 2 8; do
  bundle="$work/cascade-$stages.lv2"
  cp -r "$work/cascade.lv2" "$bundle"
  sed -i "s|urn:modhost:lv2:KR_Cascadix2|urn:modhost:lv2:KR_Cascadix2-stages-$stages|g" \
    "$bundle/manifest.ttl" "$bundle/plugin.ttl" "$bundle/bridge.map"
  # The "Filter Stages" port's default is its item number: stages - 1.
  awk -v item=$((stages - 1)) '
    /lv2:symbol "filter_stages"/ { inStages = 1 }
    inStages && /lv2:default/ { sub(/lv2:default [0-9]+/, "lv2:default " item); inStages = 0 }
    { print }' "$bundle/plugin.ttl" >"$bundle/plugin.ttl.new"
  mv "$bundle/plugin.ttl.new" "$bundle/plugin.ttl"
done
rm -rf "$work/cascade.lv2"
export LV2_PATH="$work:/usr/lib/lv2"

plugins=(
  "KR_Cascadix2 (bridged), 1 stage|urn:modhost:lv2:KR_Cascadix2-stages-1"
  "KR_Cascadix2 (bridged), 2 stages|urn:modhost:lv2:KR_Cascadix2-stages-2"
  "KR_Cascadix2 (bridged), 8 stages|urn:modhost:lv2:KR_Cascadix2-stages-8"
  "pw:Quantizer (bridged)|urn:modhost:lv2:pw:Quantizer"
  "x42 fil4 mono (native)|http://gareus.org/oss/lv2/fil4#mono"
  "calf Filter (native, stereo)|http://calf.sourceforge.net/plugins/Filter"
)
blocks=(64 256 1024)

echo "| plug-in, ns per sample | 64 frames | 256 frames | 1024 frames |"
echo "|---|---:|---:|---:|"
for entry in "${plugins[@]}"; do
  name=${entry%%|*}
  uri=${entry#*|}
  row="| $name |"
  for block in "${blocks[@]}"; do
    timings=()
    for ((run = 0; run < runs; ++run)); do
      timings+=("$(lv2bench -f -b "$block" -n "$frames" "$uri" 2>/dev/null |
        awk -v uri="$uri" '$4 == uri { print $3 }')")
    done
    seconds=$(printf '%s\n' "${timings[@]}" | grep . | sort -g |
      awk '{ value[NR] = $1 } END { if (NR > 0) print value[int((NR + 1) / 2)] }')
    if [ -z "$seconds" ]; then
      row="$row n/a |"
    else
      row="$row $(awk -v s="$seconds" -v n="$frames" 'BEGIN { printf "%.1f", s * 1e9 / n }') |"
    fi
  done
  echo "$row"
done
