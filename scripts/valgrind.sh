#!/usr/bin/env bash
# Runs every test program of a build tree under valgrind memcheck: any memory error or leak fails.
#
#   scripts/valgrind.sh [BUILD_DIR]     (default: build, the release tree)
#
# MODULES_TEST_SCALE=0.1 is exported for tests that shorten their randomized loops with it, since
# memcheck is some thirty times slower. Allocation counting switches itself off under valgrind's
# allocator, so tests that count heap operations skip; they run in the other two builds.
#
# Valgrind does not reproduce the processor's floating point bit for bit: it evaluates x87
# arithmetic (which i386 libm uses for sine, exponential and logarithm) at 64-bit precision and
# does not keep MXCSR's exception flags. The tests that compare results bit for bit with a model
# or demand the caller's MXCSR back exactly are left out here; they run natively in the release
# and sanitizer builds.
#
# tests/CMakeLists.txt builds the programs of every area folder (framework, host, filter,
# quantizer, tool) into build/tests itself. The LV2 bridge's tests are built into build/tests/lv2
# and are not picked up (maxdepth 1): they drive 64-bit LV2 hosts and a JACK server, which
# memcheck of the 32-bit test driver would not look into.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build"}
export MODULES_TEST_SCALE=${MODULES_TEST_SCALE:-0.1}
logs="$dir/valgrind"
mkdir -p "$logs"

mapfile -t programs < <(find "$dir/tests" -maxdepth 1 -type f -name '*_tests' -perm -u+x | sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "valgrind: no test programs in $dir/tests" >&2
  exit 1
fi

run_one() {
  local program=$1 log
  log="$2/$(basename "$program").log"
  local start=$SECONDS
  if valgrind --error-exitcode=1 --leak-check=full --track-origins=yes --log-file="$log.memcheck" \
    "$program" --gtest_brief=1 --gtest_filter="-*BitForBit*:*CallerFpState*" >"$log" 2>&1; then
    echo "valgrind: $(basename "$program") clean ($((SECONDS - start)) s)"
  else
    echo "valgrind: $(basename "$program") FAILED ($((SECONDS - start)) s)"
    tail -n 40 "$log" "$log.memcheck"
    return 1
  fi
}
export -f run_one

printf '%s\n' "${programs[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$logs" "$root"
