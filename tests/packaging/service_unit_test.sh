#!/usr/bin/env bash
# The service unit holds what a self-update and a handover need of systemd, a start
# limit that a run of quick failures reaches, a descriptor limit that covers the
# listeners at their highest connection limits, and (where this machine has
# systemd-analyze) systemd reads the unit without complaint. The installed copy is
# checked by install_test.sh.
set -euo pipefail
unit="$1"            # packaging/gpu-zorvane-worker.service
worker="$2"          # the built executable
settings="$3"        # src/gateway/settings.hpp: the listeners' connection limits
fail() { echo "FAIL: $*" >&2; exit 1; }

value() { sed -n "s/^$1=//p" "$2"; }
[ "$(value NotifyAccess "$unit")" = all ] || fail "NotifyAccess is not all (a handover's MAINPID hand-off needs it)"
[ "$(value Restart "$unit")" = always ] || fail "Restart is not always (a restart-mode update exits 0)"
[ "$(value KillMode "$unit")" = process ] || fail "KillMode is not process (the handover's replacement must survive)"
[ "$(value User "$unit")" = root ] || fail "the daemon must run as root, with HOME set"
[ "$(value ExecStart "$unit")" = "/usr/local/bin/gpu-zorvane-worker run" ] || fail "ExecStart: $(value ExecStart "$unit")"

# The start limit belongs to [Unit] (systemd ignores it in [Service]).
in_unit_section() { awk -v key="$1" '/^\[/ { section = $0 } section == "[Unit]" && index($0, key "=") == 1 { sub(/^[^=]*=/, ""); print }' "$unit"; }
seconds() { case "$1" in *s) echo "${1%s}" ;; *min) echo $(( ${1%min} * 60 )) ;; *) echo "$1" ;; esac; }
interval=$(in_unit_section StartLimitIntervalSec)
burst=$(in_unit_section StartLimitBurst)
restart=$(value RestartSec "$unit")
[ -n "$interval" ] && [ -n "$burst" ] || fail "no StartLimitIntervalSec= and StartLimitBurst= in [Unit]"
interval=$(seconds "$interval"); restart=$(seconds "$restart")
# A failure that repeats every RestartSec reaches the limit: burst + 1 starts fit in the interval.
[ $(( burst * restart )) -lt "$interval" ] ||
  fail "$burst starts ${restart}s apart take longer than the ${interval}s start limit interval: quick failures never reach it"
# The crash-loop rollback's starts fit: the new executable three times, then the old one.
[ "$burst" -ge 4 ] || fail "StartLimitBurst=$burst leaves no room for a rollback's four quick starts"

# The descriptor limit covers both listeners at their highest connection limits,
# four descriptors a place, and 2048 for the rest of the daemon.
ceiling() { sed -n "s/^inline constexpr std::uint64_t $1 = \([0-9]*\);$/\1/p" "$settings"; }
gateway_ceiling=$(ceiling kDataGatewayMaxConnsCeiling)
transfer_ceiling=$(ceiling kModelTransferMaxConnsCeiling)
[ -n "$gateway_ceiling" ] && [ -n "$transfer_ceiling" ] || fail "no listener connection ceilings in $settings"
files=$(value LimitNOFILE "$unit")
[ -n "$files" ] || fail "no LimitNOFILE: systemd's default soft limit of 1024 is below what the listeners hold under a flood"
soft=${files%%:*}
[[ "$soft" =~ ^[0-9]+$ ]] || fail "LimitNOFILE=$files: not a number of descriptors"
needed=$(( 4 * (gateway_ceiling + transfer_ceiling) + 2048 ))
[ "$soft" -ge "$needed" ] ||
  fail "LimitNOFILE=$files is below the $needed descriptors the listeners ($gateway_ceiling + $transfer_ceiling places, four each) and the rest of the daemon (2048) need"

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
