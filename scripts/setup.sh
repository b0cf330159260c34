#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine (run as root).
# Idempotent: packages already present are skipped, so a second run costs one dpkg query.
set -euo pipefail

packages=(
  g++-multilib cmake ninja-build googletest clang clang-format
  libbenchmark-dev:i386 libsndfile1-dev:i386 libfftw3-dev:i386 libc6-dbg:i386
  libclang-rt-14-dev valgrind gnuplot-nox libcli11-dev file binutils
  # The LV2 bridge's 64-bit plug-in, lilv and Google Benchmark for our 64-bit LV2 benchmarks,
  # and the LV2 hosts and peers the tests and benchmarks use.
  pkg-config lv2-dev liblilv-dev libbenchmark-dev:amd64 lilv-utils sordi jalv jackd2 x42-plugins calf-plugins
  # A real DAW engine for the LV2 tests: Ardour 7 renders sessions headless (ardour7-lua).
  ardour
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}) and not running as root" >&2
  exit 1
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: installed ${missing[*]}"
