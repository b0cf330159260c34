#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the release build, then the whole
# suite again built with AddressSanitizer and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)

"$root/scripts/build.sh" release
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

"$root/scripts/build.sh" sanitize
(cd "$root/build-sanitize" &&
  ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs")
