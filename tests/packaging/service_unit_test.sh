#!/usr/bin/env bash
# The service unit holds what a self-update and a handover need of systemd, the copy
# `cmake --install` installs names the executable of the install prefix, and (where
# this machine has systemd-analyze) systemd reads the unit without complaint.
set -euo pipefail
unit="$1"            # packaging/gpu-zorvane-worker.service
configured="$2"      # the build folder's copy, as installed
worker="$3"          # the built executable
prefix_bin="$4"      # the install prefix's bin folder
fail() { echo "FAIL: $*" >&2; exit 1; }

value() { sed -n "s/^$1=//p" "$2"; }
[ "$(value NotifyAccess "$unit")" = all ] || fail "NotifyAccess is not all (a handover's MAINPID hand-off needs it)"
[ "$(value Restart "$unit")" = always ] || fail "Restart is not always (a restart-mode update exits 0)"
[ "$(value KillMode "$unit")" = process ] || fail "KillMode is not process (the handover's replacement must survive)"
[ "$(value User "$unit")" = root ] || fail "the daemon must run as root, with HOME set"
[ "$(value ExecStart "$unit")" = "/usr/local/bin/gpu-zorvane-worker run" ] || fail "ExecStart: $(value ExecStart "$unit")"
[ "$(value ExecStart "$configured")" = "$prefix_bin/gpu-zorvane-worker run" ] ||
  fail "the installed unit starts $(value ExecStart "$configured"), not the installed executable"
diff <(grep -v '^ExecStart=' "$unit") <(grep -v '^ExecStart=' "$configured") > /dev/null ||
  fail "the installed unit differs from the repository's beyond ExecStart"

if command -v systemd-analyze > /dev/null; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  sed "s|^ExecStart=.*|ExecStart=$worker run|" "$unit" > "$work/gpu-zorvane-worker.service"
  out=$(systemd-analyze verify "$work/gpu-zorvane-worker.service" 2>&1) || fail "systemd-analyze verify: $out"
  # Only what concerns this unit: the machine's own units may have faults of their own.
  if grep -q '^gpu-zorvane-worker.service' <<< "$out"; then fail "systemd-analyze verify: $out"; fi
  echo "systemd-analyze verify: ok"
else
  echo "systemd-analyze is not installed: the unit's keys were checked, not systemd's reading of it"
fi
echo "service unit: ok"
