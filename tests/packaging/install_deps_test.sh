#!/usr/bin/env bash
# scripts/install-deps: the run list (what `make run` puts on a production node)
# holds no test service, and an install of the test list leaves no service started
# or enabled. The second half runs the script against stand-ins for dpkg, apt-get
# and systemctl, so it changes nothing on the machine.
set -euo pipefail
script="$1/scripts/install-deps"
fail() { echo "FAIL: $*" >&2; exit 1; }

mapfile -t run < <("$script" --print run)
mapfile -t test < <("$script" --print test)
mapfile -t fuzz < <("$script" --print fuzz)
[ ${#run[@]} -gt 0 ] || fail "empty run list"

# Packages that bring a service, or exist only for the tests and benchmarks.
test_only=(docker.io containerd docker-registry skopeo nfs-ganesha nfs-ganesha-vfs rpcbind
           nginx nginx-light nginx-full nginx-common apache2 wrk aria2 minisign socat
           libgtest-dev libgmock-dev libbenchmark-dev busybox-static python3-aiohttp lld)
for p in "${test_only[@]}"; do
  for r in "${run[@]}"; do [ "$r" != "$p" ] || fail "run list holds $p"; done
  for r in "${fuzz[@]}"; do [ "$r" != "$p" ] || fail "fuzz list holds $p"; done
done
# Whatever the run list names that is installed here must ship no service unit.
for r in "${run[@]}"; do
  if dpkg -L "$r" > /dev/null 2>&1; then
    if grep -Eq '^(/usr)?/lib/systemd/system/[^/]+\.(service|socket)$|^/etc/init\.d/' <<< "$(dpkg -L "$r")"; then
      fail "run-list package $r ships a service"
    fi
  fi
done
# The test list is the run list and more: what the test services need among it. (A
# here-string, not a pipe: grep -q ends at its first match, and the writer's broken
# pipe would fail the pipeline under pipefail.)
test_text=$(printf '%s\n' "${test[@]}")
for r in "${run[@]}"; do grep -qx -- "$r" <<< "$test_text" || fail "test list lacks $r"; done
for p in docker.io containerd skopeo busybox-static docker-registry nfs-ganesha nfs-ganesha-vfs rpcbind \
         libgtest-dev minisign; do
  grep -qx -- "$p" <<< "$test_text" || fail "test list lacks $p"
done
"$script" --print bogus > /dev/null 2>&1 && fail "an unknown list name was accepted"

# An install against stand-ins: apt-get "installs" nginx-light, which pulls in
# nginx-common with nginx.service, and docker.io; containerd was there before.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/sbin"
printf '%s\n' "${run[@]}" containerd > "$work/state"
cat > "$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
# -W -f=FORMAT [PKG]: installed packages from the state file.
pkg="${3:-}"
if [ -n "$pkg" ]; then
  grep -qx -- "$pkg" "$STATE" || exit 1
  printf 'install ok installed'; exit 0
fi
while read -r p; do printf 'ii  %s\n' "$p"; done < "$STATE"
STUB
cat > "$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
[ "$1" = update ] && exit 0
# A package's maintainer script asks the policy before it starts its service.
"$POLICY" nginx start; echo "policy=$?" >> "$LOG"
for a in "$@"; do
  case "$a" in -*|install) ;; nginx-light) echo nginx-light >> "$STATE"; echo nginx-common >> "$STATE" ;;
                *) echo "$a" >> "$STATE" ;; esac
done
STUB
cat > "$work/bin/dpkg" <<'STUB'
#!/usr/bin/env bash
case "$2" in
  nginx-common) printf '/lib/systemd/system/nginx.service\n/etc/init.d/nginx\n' ;;
  docker.io) printf '/lib/systemd/system/docker.service\n/lib/systemd/system/docker.socket\n/usr/sbin/dockerd\n' ;;
  containerd) printf '/lib/systemd/system/containerd.service\n' ;;
  rpcbind) printf '/lib/systemd/system/rpcbind.socket\n/lib/systemd/system/rpcbind.service\n' ;;
esac
STUB
cat > "$work/bin/systemctl" <<'STUB'
#!/usr/bin/env bash
echo "systemctl $*" >> "$LOG"
STUB
cat > "$work/bin/update-rc.d" <<'STUB'
#!/usr/bin/env bash
echo "update-rc.d $*" >> "$LOG"
STUB
cat > "$work/bin/id" <<'STUB'
#!/usr/bin/env bash
echo 0
STUB
chmod +x "$work"/bin/*
# The machine's own policy (here: allow everything) must come back afterwards.
printf '#!/bin/sh\nexit 0\n' > "$work/sbin/policy-rc.d"; chmod +x "$work/sbin/policy-rc.d"
: > "$work/log"
PATH="$work/bin:$PATH" STATE="$work/state" LOG="$work/log" POLICY="$work/sbin/policy-rc.d" \
  INSTALL_DEPS_POLICY_RC_D="$work/sbin/policy-rc.d" "$script" test > /dev/null
grep -qx 'policy=101' "$work/log" || fail "a service could start during the install: $(cat "$work/log")"
for unit in nginx.service docker.service docker.socket rpcbind.socket rpcbind.service; do
  grep -qx "systemctl disable --quiet $unit" "$work/log" || fail "$unit was left enabled: $(cat "$work/log")"
done
grep -qx "update-rc.d nginx disable" "$work/log" || fail "the nginx init script was left enabled"
grep -q "containerd" "$work/log" && fail "containerd, installed before, was touched: $(cat "$work/log")"
grep -qx 'exit 0' "$work/sbin/policy-rc.d" || fail "the machine's own policy-rc.d was not put back"
[ "$(ls "$work/sbin")" = policy-rc.d ] || fail "a saved policy was left behind: $(ls "$work/sbin")"
echo "install-deps lists and service policy: ok"
