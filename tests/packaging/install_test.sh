#!/usr/bin/env bash
# `cmake --install` keeps every file inside the prefix of the install (or below
# DESTDIR), puts the unit in the prefix's lib/systemd/system unless
# GPUZ_SYSTEMD_UNIT_DIR was given, and the unit's ExecStart names the installed
# executable. A fresh configure shows no CMake warning.
set -euo pipefail
cmake="$1"     # the cmake of this build
source="$2"    # the source tree
build="$3"     # this build folder, configured and built
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo_unit="$source/packaging/gpu-zorvane-worker.service"

# Every file the last install from build folder $1 listed in its manifest $2 (the
# paths without DESTDIR) lies below $3, and is there below DESTDIR ($4, may be empty).
all_below() {
  local listed="$1/$2" outside path
  [ -s "$listed" ] || fail "no install manifest $listed"
  outside=$(grep -v "^$3/" "$listed" || true)
  [ -z "$outside" ] || fail "installed outside $3: $outside"
  while read -r path; do [ -f "$4$path" ] || fail "listed but not installed: $4$path"; done < "$listed"
}
# The unit at $1 starts $2, and is the repository's unit otherwise.
unit_starts() {
  [ -f "$1" ] || fail "no unit at $1"
  [ "$(sed -n 's/^ExecStart=//p' "$1")" = "$2 run" ] || fail "$1 starts $(sed -n 's/^ExecStart=//p' "$1"), not $2"
  diff <(grep -v '^ExecStart=' "$repo_unit") <(grep -v '^ExecStart=' "$1") > /dev/null ||
    fail "$1 differs from the repository's unit beyond ExecStart"
}

# Into a prefix other than the configured one.
"$cmake" --install "$build" --prefix "$work/opt" > /dev/null
[ -x "$work/opt/bin/gpu-zorvane-worker" ] || fail "no executable in $work/opt/bin"
unit_starts "$work/opt/lib/systemd/system/gpu-zorvane-worker.service" "$work/opt/bin/gpu-zorvane-worker"
all_below "$build" install_manifest.txt "$work/opt" ""

# Staged for a package: below DESTDIR, the unit naming the executable's final path.
DESTDIR="$work/stage" "$cmake" --install "$build" --prefix /opt/gpuz > /dev/null
[ -x "$work/stage/opt/gpuz/bin/gpu-zorvane-worker" ] || fail "no staged executable"
unit_starts "$work/stage/opt/gpuz/lib/systemd/system/gpu-zorvane-worker.service" /opt/gpuz/bin/gpu-zorvane-worker
all_below "$build" install_manifest.txt /opt/gpuz "$work/stage"

# A fresh configure, from a cache that an earlier tree left with the unit folder of
# its first configure's prefix: that folder is not taken as given.
scratch="$work/build"
cat > "$work/old-cache.cmake" <<'CACHE'
set(GPUZ_SYSTEMD_UNIT_DIR "/usr/local/lib/systemd/system" CACHE PATH "Where `cmake --install` puts the service unit")
CACHE
out=$("$cmake" -S "$source" -B "$scratch" -G Ninja -C "$work/old-cache.cmake" -DGPUZ_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/opt/fresh 2>&1) || fail "configure: $out"
if grep -q 'CMake Warning\|CMake Deprecation Warning' <<< "$out"; then fail "the configure warns: $out"; fi
DESTDIR="$work/fresh" "$cmake" --install "$scratch" --component service-unit > /dev/null
unit_starts "$work/fresh/opt/fresh/lib/systemd/system/gpu-zorvane-worker.service" /opt/fresh/bin/gpu-zorvane-worker
all_below "$scratch" install_manifest_service-unit.txt /opt/fresh "$work/fresh"

# A unit folder given explicitly is used whatever the prefix.
out=$("$cmake" -S "$source" -B "$scratch" -DGPUZ_SYSTEMD_UNIT_DIR="$work/units" 2>&1) || fail "configure: $out"
"$cmake" --install "$scratch" --component service-unit --prefix "$work/other" > /dev/null
unit_starts "$work/units/gpu-zorvane-worker.service" "$work/other/bin/gpu-zorvane-worker"
all_below "$scratch" install_manifest_service-unit.txt "$work/units" ""
echo "install paths: ok"
