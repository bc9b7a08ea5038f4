#!/bin/sh
# The application of the test image "gpuz-app" (busybox sh and the fake engine):
# it stands in for the controller application (and, with GPUZ_ROLE=proxy, for
# its proxy), and its behaviour is steered by files in its data folder, so a
# test can make a release serve, fail, restart or refuse a database.
#
# Data folder: $GPUZ_DATA_ROOT (the manifest's bind-mounted dataRoot);
# database: $GPUZ_PGDATA, else $GPUZ_DATA_ROOT/pgdata; release: $APP_VERSION (1).
# Files read at start, all in the data folder ({v} is the release):
#   strict-{v}      refuse a database whose PG_VERSION is newer than the release
#   (a database older than the release is migrated: PG_VERSION becomes {v})
#   exit-{v}        exit 1 after the migration, logging its text as a fatal line
#   restarts-{v}    exit 1 at this many starts first (counted in started-{v})
#   silent-{v}      stay running without listening
#   health-{v}      read by the fake engine at every "/health": the status to answer
# Proxy role, steered by its environment: PROXY_EXIT exits at once;
# otherwise the ready file is written after PROXY_READY_DELAY seconds.
# PROXY_IGNORE_TERM keeps a retired generation running until it is killed.
#
# The container's first process gets no default action for SIGTERM, so the
# script ends its child and itself on it: "docker stop" ends at once.
set -u
child=
on_term() {
  [ -n "$child" ] && kill "$child" 2> /dev/null
  exit 0
}
# Runs a command as the child and waits for it; gives its exit status.
run_child() {
  "$@" &
  child=$!
  wait "$child"
}

if [ "${GPUZ_ROLE:-}" = proxy ]; then
  echo "proxy starting"
  if [ -n "${PROXY_EXIT:-}" ]; then
    echo "proxy: told to exit"
    exit 3
  fi
  [ -z "${PROXY_IGNORE_TERM:-}" ] && trap on_term TERM INT
  run_child sleep "${PROXY_READY_DELAY:-0}"
  mkdir -p /run/gpuz-proxy && echo ready > /run/gpuz-proxy/ready
  echo "proxy ready"
  run_child sleep 100000
  exit 0
fi
trap on_term TERM INT

data=${GPUZ_DATA_ROOT:-/var/lib/gpu-zorvane}
pg=${GPUZ_PGDATA:-$data/pgdata}
v=${APP_VERSION:-1}
port=${GPUZ_WORKER_HEALTH_PORT:-${GPUZ_PORT:-8080}}
echo "app $v starting"
if [ -f "$pg/PG_VERSION" ]; then
  have=$(cat "$pg/PG_VERSION")
  if [ "$have" -gt "$v" ] && [ -f "$data/strict-$v" ]; then
    echo "[controller] FATAL: database $have is newer than release $v "
    exit 1
  fi
  if [ "$have" -lt "$v" ]; then
    echo "$v" > "$pg/PG_VERSION"
    echo "migrated the database from $have to $v"
  fi
fi
if [ -f "$data/exit-$v" ]; then
  echo "[controller] FATAL: $(cat "$data/exit-$v")"
  exit 1
fi
if [ -f "$data/restarts-$v" ]; then
  n=$(cat "$data/started-$v" 2> /dev/null || echo 0)
  echo $((n + 1)) > "$data/started-$v"
  if [ "$n" -lt "$(cat "$data/restarts-$v")" ]; then
    echo "start $((n + 1)) fails"
    exit 1
  fi
fi
if [ -f "$data/silent-$v" ]; then
  run_child sleep 100000
  exit 0
fi
run_child /usr/local/bin/fake_engine --port "$port" --metrics "$data/metrics" --health "$data/health-$v"
