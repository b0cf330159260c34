#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the release build (its test
# programs also under valgrind memcheck), then the whole suite again built with AddressSanitizer
# and UBSan, then the interface fuzz target for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)

"$root/scripts/build.sh" release
(cd "$root/build" && ctest --output-on-failure -j "$jobs")
# The release test programs again under valgrind memcheck: zero errors, no leaks.
"$root/scripts/valgrind.sh" "$root/build"

"$root/scripts/build.sh" sanitize
(cd "$root/build-sanitize" &&
  ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs")

# The interface fuzz target (clang, libFuzzer, ASan, UBSan): the kept regression inputs, then a
# bounded run from the committed corpus with a fixed seed.
"$root/scripts/fuzz.sh" 60
