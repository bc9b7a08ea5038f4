#!/usr/bin/env bash
# The configure-time check of the release key: a minisign public key line is taken,
# anything else stops the configure with the reason and the form expected.
set -euo pipefail
cmake="$1"
source="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/check.cmake" <<CHECK
include("$source/cmake/ReleaseKey.cmake")
gpuz_check_release_key(GPUZ_UPDATE_PUBKEY "\${KEY}")
CHECK

good=RWR2pvmZvip4yrPnGYLAp+8NUO9stxMAb88QUN9dmrHULBb0qFwjk/6S
# key | the reason the configure names ("" : the key is taken)
rows=(
  "$good|"
  " $good |"
  "|"
  "untrusted comment: minisign public key CA782ABE99F9A676
$good|more than one line"
  "${good:0:40}|40 characters, not 56"
  "${good}AA|58 characters, not 56"
  "${good:0:55}-|outside the base64 alphabet"
  "AAAA${good:4}|not an Ed25519 minisign public key"
)
for row in "${rows[@]}"; do
  key=${row%|*}
  reason=${row##*|}
  if out=$("$cmake" -DKEY="$key" -P "$work/check.cmake" 2>&1); then
    [ -z "$reason" ] || fail "key '$key' was taken; expected: $reason"
  else
    [ -n "$reason" ] || fail "key '$key' was refused: $out"
    flat=$(tr '\n' ' ' <<< "$out" | tr -s ' ')  # CMake wraps its messages
    grep -qF "$reason" <<< "$flat" || fail "key '$key': the message does not say '$reason': $out"
    grep -qF "GPUZ_UPDATE_PUBKEY is not a minisign public key" <<< "$flat" || fail "the message names no setting: $out"
    grep -qF "56 base64 characters, such as RWQ" <<< "$flat" || fail "the message names no expected form: $out"
  fi
done
echo "release key check: ok"
