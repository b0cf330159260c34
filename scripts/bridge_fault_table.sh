#!/usr/bin/env bash
# The bridge against modules that misbehave: each fault module (tests/lv2/fault_module.cpp) run
# through a bridged bundle in the paced test host (64-frame blocks at 48 kHz for 1.6 s, the fault
# from 0.1 s) and in jalv on a dummy JACK server (64-frame periods, 3 s), printed as a Markdown
# table: the longest stall of the host's run call, missed waits, non-finite samples in the host's
# buffers, what was left after cleanup, and JACK's xruns. Needs a release build (scripts/build.sh).
#
#   scripts/bridge_fault_table.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
modhost="$build/tool/modhost"
test_host="$build/tests/lv2/host64/bridge_test_host"
work=$(mktemp -d /tmp/bridge-faults-XXXXXX)
jack_name="bridge-faults-$$"
jackd_pid=""
cleanup() {
  if [ -n "$jackd_pid" ]; then kill "$jackd_pid" 2>/dev/null || true; wait "$jackd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export JACK_DEFAULT_SERVER=$jack_name MODHOST_LV2_STATS=1 LV2_PATH="$work/bundles"

# The value after `key ` in the host's output, or "-".
figure() { awk -v key="$1" '$1 == key { value = $2 } END { print (value == "" ? "-" : value) }'; }
# "N missed waits" from a summary line, or 0 when the plug-in printed none.
missed() { grep -o '[0-9]* missed waits' | tail -1 | awk '{ print $1 } END { if (NR == 0) print 0 }'; }
servers_left() { pgrep -c -f "$work/bundles" || true; }

printf '| module | longest run call (ms) | missed waits | non-finite samples | children, fds, mappings left | jalv exit | jalv missed waits | jalv xruns | servers left after jalv |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for fault in none crash hang busy allocate slow late_once exit fork print truncate open_hang make_crash reinstall; do
  library="$build/tests/lv2/liblv2_${fault}_module.so"
  bundle="$work/bundles/$fault.lv2"
  case $fault in
    make_crash)  # modhost cannot read the pins of a module that dies when made
      "$modhost" lv2 "$build/tests/lv2/liblv2_crash_module.so" --out "$bundle" >/dev/null
      cp "$library" "$bundle/liblv2_crash_module.so" ;;
    none | reinstall)  # a module that behaves, for the figures the machine gives anyway
      "$modhost" lv2 "$build/modules/all/libbiquad_cascade.so" --out "$bundle" >/dev/null ;;
    *) "$modhost" lv2 "$library" --out "$bundle" >/dev/null ;;
  esac
  uri=$(awk '$1 == "plugin" { gsub(/"/, "", $2); print $2; exit }' "$bundle/bridge.map")

  if [ "$fault" = reinstall ]; then
    "$test_host" "$bundle" --paced --blocks 1200 >"$work/host.txt" 2>&1 &
    host_pid=$!
    sleep 0.3
    for _ in 1 2 3; do "$modhost" lv2 "$build/modules/all/libbiquad_cascade.so" --out "$bundle" >/dev/null; done
    wait "$host_pid" || true
  else
    "$test_host" "$bundle" --paced --blocks 1200 --worker >"$work/host.txt" 2>&1 || true
  fi
  longest=$(figure longest_run_us <"$work/host.txt")
  [ "$longest" != "-" ] && longest=$(awk -v us="$longest" 'BEGIN { printf "%.2f", us / 1000 }')
  left="$(figure children_left <"$work/host.txt"), $(figure descriptors_left <"$work/host.txt"), $(figure shared_mappings_left <"$work/host.txt")"
  grep -q "instantiate failed" "$work/host.txt" && longest="instantiate $(figure instantiate_ms <"$work/host.txt") ms"

  jackd -n "$jack_name" -r -d dummy -r 48000 -p 64 >"$work/jackd.log" 2>&1 &
  jackd_pid=$!
  for _ in $(seq 50); do jack_lsp 2>/dev/null | grep -q system:playback_1 && break; sleep 0.1; done
  set +e
  sleep 3 | jalv -n "$fault" "$uri" >"$work/jalv.log" 2>&1
  jalv_status=$?
  set -e
  kill "$jackd_pid"; wait "$jackd_pid" 2>/dev/null || true; jackd_pid=""
  sleep 0.2
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$fault" "$longest" \
    "$(missed <"$work/host.txt")" "$(figure nonfinite_out <"$work/host.txt")" "$left" \
    "$jalv_status" "$(missed <"$work/jalv.log")" "$(grep -c XRun "$work/jackd.log" || true)" \
    "$(servers_left)"
done
