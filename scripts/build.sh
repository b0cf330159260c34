#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [release|sanitize] (default release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release) dir="$root/build" ; extra=() ;;
  sanitize) dir="$root/build-sanitize" ; extra=(-DMODULES_SANITIZE=ON -DMODULES_BUILD_BENCHMARKS=OFF) ;;
  *) echo "usage: $0 [release|sanitize]" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
ninja -C "$dir"
