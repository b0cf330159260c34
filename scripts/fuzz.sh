#!/usr/bin/env bash
# Builds the interface fuzz target (clang, libFuzzer, AddressSanitizer, UBSan) in build-fuzz,
# replays every kept regression input, then fuzzes both module libraries for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [keep]
#
# SECONDS defaults to 60. Without "keep" the run starts from the committed corpus alone
# (tests/fuzz/corpus) with a fixed seed, as the test command does; with "keep" it also grows and
# reuses build-fuzz/corpus across runs, for long runs by hand. A finding is written to
# build-fuzz/findings/ and fails the script; keep it in tests/fuzz/regressions/ once fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
mode=${2:-fresh}
dir="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMODULES_FUZZ=ON -DMODULES_BUILD_TESTS=OFF -DMODULES_BUILD_BENCHMARKS=OFF \
  -DMODULES_BUILD_TOOL=OFF >/dev/null
ninja -C "$dir" interface_fuzzer
fuzzer="$dir/tests/fuzz/interface_fuzzer"

# The framework allocates its pin table with a non-throwing new: a refused allocation must read
# as null, as it does outside the sanitizer.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

regressions=("$root"/tests/fuzz/regressions/*)
if [ -e "${regressions[0]}" ]; then
  echo "fuzz: replaying ${#regressions[@]} regression input(s)"
  "$fuzzer" "${regressions[@]}" 2>&1 | tail -n 3
fi

mkdir -p "$dir/findings"
if [ "$mode" = keep ]; then
  work="$dir/corpus"
  mkdir -p "$work"
  seed=0  # a fresh seed per run
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  seed=1
fi
echo "fuzz: ${seconds} s from $(ls "$root/tests/fuzz/corpus" | wc -l) corpus input(s)"
"$fuzzer" -seed="$seed" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$dir/findings/" "$work" "$root/tests/fuzz/corpus" \
  >"$dir/last-run.log" 2>&1 || {
  tail -n 60 "$dir/last-run.log"
  echo "fuzz: finding written to $dir/findings/" >&2
  exit 1
}
grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^Done" "$dir/last-run.log" || true
