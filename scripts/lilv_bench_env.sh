# Sourced by the scripts that time our filter's LV2 forms through lilv (native_bench_table.sh,
# native_instances_table.sh), after they set `build` to the build tree: a work folder removed
# on exit, the bridged filter's bundle written into it, and LV2_PATH with the native bundles,
# that bundle and the system's plug-ins. `build` must be absolute: lilv cannot use a relative
# folder in LV2_PATH.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bundles"
"$build/tool/modhost" lv2 "$build/modules/all/libbiquad_cascade.so" \
  --out "$work/bundles/cascade.lv2" >/dev/null
export LV2_PATH="$build/lv2/bundles:$work/bundles:/usr/lib/lv2"
