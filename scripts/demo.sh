#!/usr/bin/env bash
# Sets up the machine, builds, and runs the main job: loads both module libraries in the
# stand-in host and prints their identity and pins.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
"$root/build/host/modhost" demo "$@"
