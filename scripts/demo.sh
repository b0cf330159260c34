#!/usr/bin/env bash
# The main job: sets up the machine, builds the modhost tool with the two module libraries, and
# runs the built-in demonstration. It renders a saw through KR_Cascadix2 with an LFO sweeping the
# cutoff, quantizes a sine with pw:Quantizer and draws the filter's responses into ./modhost-demo
# (or the directory given with --out DIR), printing each command it runs and where each file went.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# The same build tree as scripts/build.sh, but only what the demonstration needs.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$root/build" modhost
"$root/build/tool/modhost" demo "$@"
