#!/usr/bin/env bash
# The README's example of /etc/gpu-zorvane/worker.env, read by systemd's own parser of
# environment files: the environment.d generator reads its files with the parser
# EnvironmentFile= uses (one NAME=value a line, quotes, "#" comments, names checked;
# it alone also expands "$NAME", which the example does not use). What the daemon
# gets is then what the README says.
set -euo pipefail
readme="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
generator=/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator
[ -x "$generator" ] || fail "$generator is missing: install the systemd package, whose parser this test uses"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The example: the fenced block that begins with the file's name as a comment.
mkdir -p "$work/environment.d"
awk '/^# \/etc\/gpu-zorvane\/worker.env/ { on = 1 } on && /^```/ { exit } on { print }' "$readme" \
  > "$work/environment.d/worker.conf"
[ -s "$work/environment.d/worker.conf" ] || fail "no worker.env example in $readme"
grep -q '\$' "$work/environment.d/worker.conf" && fail "the example uses \$, which EnvironmentFile= does not expand"

# The generator prints what it read as shell assignments (with the machine's own
# environment.d files besides); read them back in a shell of their own.
XDG_CONFIG_HOME="$work" HOME="$work" "$generator" > "$work/read.sh" 2> "$work/generator.err" ||
  fail "the generator failed: $(cat "$work/generator.err")"
got() { env -i bash -c 'set -a; . "$1"; printf "%s" "${!2-(unset)}"' sh "$work/read.sh" "$1"; }

[ "$(got GPUZ_CONTROLLER_URLS)" = "wss://controller.example:8443" ] || fail "GPUZ_CONTROLLER_URLS: $(got GPUZ_CONTROLLER_URLS)"
# A JSON value is taken as written, without quotes around it.
[ "$(got NODE_LABELS)" = '{"rack":"a1","zone":"eu-1"}' ] || fail "NODE_LABELS: $(got NODE_LABELS)"
python3 -c 'import json,sys; v = json.loads(sys.argv[1]); assert isinstance(v, dict) and all(isinstance(x, str) for x in v.values())' \
  "$(got NODE_LABELS)" || fail "NODE_LABELS is not a JSON object of strings"
# Quotes are taken off; inside them a "#" is part of the value.
[ "$(got NODE_DISPLAY_NAME)" = "GPU node 7 # rack a1" ] || fail "NODE_DISPLAY_NAME: $(got NODE_DISPLAY_NAME)"
# A line with "export" in front is no assignment: it is left out, with a complaint.
[ "$(got GPUZ_CLUSTER)" = "(unset)" ] || fail "an exported line was read: GPUZ_CLUSTER=$(got GPUZ_CLUSTER)"
grep -q 'export GPUZ_CLUSTER' "$work/generator.err" || fail "the exported line was not named: $(cat "$work/generator.err")"
# A comment line sets nothing.
[ "$(got GPUZ_LOG)" = "(unset)" ] || fail "a commented line was read: GPUZ_LOG=$(got GPUZ_LOG)"
echo "worker.env: ok"
