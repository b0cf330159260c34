#!/usr/bin/env bash
# Times our plug-ins, native and bridged, with Debian's lv2bench beside Debian's native LV2
# filters (x42's fil4, calf's Filter) at 64, 256 and 1024 frames per call, and prints one Markdown
# table of nanoseconds per sample (lv2bench's wall-clock time for all frames, divided by the
# frames; the median of RUNS runs, since a single run moves with whatever else the machine does).
# The runs go round every plug-in and block length in turn, so that other work on the machine
# falls on all of them alike.
#
#   scripts/lv2bench_table.sh [BUILD_DIR] [FRAMES] [RUNS]
#                                  (default: build, 4800000 frames = 100 s at 48 kHz, 5 runs)
#
# lv2bench runs every plug-in with its ports' defaults and, it seems, a silent input (our filter's
# figures do not grow with its stage count here; scripts/native_bench_table.sh feeds a signal),
# so the filter's stage counts come from copies of its bundles whose "Filter Stages" default is
# changed: the bridged copies under URIs of their own, the native ones (whose binary knows its
# URIs) each in a folder of its own, named to lv2bench alone through LV2_PATH. The bridged
# figures include the whole round trip to the server process; the native ones run in lv2bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Absolute: lilv cannot use a relative folder in LV2_PATH.
build=$(cd "${1:-$root/build}" && pwd)
frames=${2:-4800000}
runs=${3:-5}
modhost="$build/tool/modhost"
native="$build/lv2/bundles"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of bundle $1 in $2 whose "Filter Stages" default is $3 (the port's value is the count).
stages_copy() {
  cp -r "$1" "$2"
  awk -v stages="$3" '
    /lv2:symbol "filter_stages"/ { inStages = 1 }
    inStages && /lv2:default/ { sub(/lv2:default [0-9]+/, "lv2:default " stages); inStages = 0 }
    { print }' "$1/plugin.ttl" >"$2/plugin.ttl"
}

mkdir "$work/bridged"
"$modhost" lv2 "$build/modules/all/libbiquad_cascade.so" --out "$work/cascade.lv2" >/dev/null
"$modhost" lv2 "$build/modules/all/libstep_quantizer.so" --out "$work/bridged/quantizer.lv2" \
  >/dev/null
for stages in 1 2 8; do
  bundle="$work/bridged/cascade-$stages.lv2"
  stages_copy "$work/cascade.lv2" "$bundle" "$stages"
  sed -i "s|urn:modhost:lv2:KR_Cascadix2|urn:modhost:lv2:KR_Cascadix2-stages-$stages|g" \
    "$bundle/manifest.ttl" "$bundle/plugin.ttl" "$bundle/bridge.map"
  mkdir "$work/native-$stages"
  stages_copy "$native/modular-modules-KR_Cascadix2.lv2" \
    "$work/native-$stages/modular-modules-KR_Cascadix2.lv2" "$stages"
done

# name|LV2_PATH|URI
plugins=(
  "KR_Cascadix2 (native), 1 stage|$work/native-1:/usr/lib/lv2|urn:modular-modules:lv2:KR_Cascadix2"
  "KR_Cascadix2 (native), 2 stages|$work/native-2:/usr/lib/lv2|urn:modular-modules:lv2:KR_Cascadix2"
  "KR_Cascadix2 (native), 8 stages|$work/native-8:/usr/lib/lv2|urn:modular-modules:lv2:KR_Cascadix2"
  "pw:Quantizer (native)|$native:/usr/lib/lv2|urn:modular-modules:lv2:pw:Quantizer"
  "KR_Cascadix2 (bridged), 1 stage|$work/bridged:/usr/lib/lv2|urn:modhost:lv2:KR_Cascadix2-stages-1"
  "KR_Cascadix2 (bridged), 2 stages|$work/bridged:/usr/lib/lv2|urn:modhost:lv2:KR_Cascadix2-stages-2"
  "KR_Cascadix2 (bridged), 8 stages|$work/bridged:/usr/lib/lv2|urn:modhost:lv2:KR_Cascadix2-stages-8"
  "pw:Quantizer (bridged)|$work/bridged:/usr/lib/lv2|urn:modhost:lv2:pw:Quantizer"
  "x42 fil4 mono (native)|/usr/lib/lv2|http://gareus.org/oss/lv2/fil4#mono"
  "calf Filter (native, stereo)|/usr/lib/lv2|http://calf.sourceforge.net/plugins/Filter"
)
blocks=(64 256 1024)

# Every run's seconds, one file per plug-in and block length.
for ((run = 0; run < runs; ++run)); do
  for p in "${!plugins[@]}"; do
    entry=${plugins[$p]#*|}
    path=${entry%%|*}
    uri=${entry#*|}
    for block in "${blocks[@]}"; do
      LV2_PATH="$path" lv2bench -f -b "$block" -n "$frames" "$uri" 2>/dev/null |
        awk -v uri="$uri" '$4 == uri { print $3 }' >>"$work/seconds-$p-$block" || true
    done
  done
done

echo "| plug-in, ns per sample | 64 frames | 256 frames | 1024 frames |"
echo "|---|---:|---:|---:|"
for p in "${!plugins[@]}"; do
  row="| ${plugins[$p]%%|*} |"
  for block in "${blocks[@]}"; do
    seconds=$({ grep . "$work/seconds-$p-$block" 2>/dev/null || true; } | sort -g |
      awk '{ value[NR] = $1 } END { if (NR > 0) print value[int((NR + 1) / 2)] }')
    if [ -z "$seconds" ]; then
      row="$row n/a |"
    else
      row="$row $(awk -v s="$seconds" -v n="$frames" 'BEGIN { printf "%.1f", s * 1e9 / n }') |"
    fi
  done
  echo "$row"
done
