#!/usr/bin/env bash
# The cost of an idle node: the daemon of a release build with eight GPUs of the
# stand-in NVML library, enrolled with and connected to the test controller, its
# monitor running (sampler, heartbeat, error-report drain). First its start-up:
# the time from "worker starting" to "connected (mTLS)" in its own log, over
# several starts (each started afresh and stopped by SIGTERM), held to at most
# 50 ms. Then, after the link is up and a warm-up, it prints the resident memory
# (goal: at most 20 MiB; split into the process's own memory and the pages of
# the executable and its libraries) and the CPU time the process used over one
# minute, read from /proc/<pid>/status and /proc/<pid>/stat, and the machine's
# load, since the figures mean little on a loaded machine.
#
#   bench/idle_daemon.sh [build-dir] [seconds]     (default build-bench, 60)
#   GPUZ_IDLE_STARTS=N                            starts measured (default 7)
#
# Runs as root in network and mount namespaces of its own: the controller and the
# daemon talk on a private loopback, the node lock lives on a private /run/lock.
set -euo pipefail

build_dir=${1:-build-bench}
seconds=${2:-60}
warmup=${GPUZ_IDLE_WARMUP:-10}
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$here" && cd "$build_dir" && pwd)

if [ -z "${GPUZ_IDLE_INNER:-}" ]; then
  exec unshare -n -m --propagation private env GPUZ_IDLE_INNER=1 "$0" "$build_dir" "$seconds"
fi

bin=$build_dir/gpu-zorvane-worker
nvml_dir=$build_dir/tests/fakes/nvml/lib
for f in "$bin" "$nvml_dir/libnvidia-ml.so.1"; do
  [ -e "$f" ] || { echo "missing $f: build with 'make build-bench' first" >&2; exit 1; }
done

ip link set lo up
mount -t tmpfs tmpfs /run/lock

tmp=$(mktemp -d /tmp/gpuz-idle-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Eight busy data-centre GPUs.
/usr/bin/python3 - "$tmp/nvml.json" <<'PY'
import json, sys
gpus = [{"uuid": f"GPU-idle-{i}", "name": "NVIDIA H100 80GB HBM3",
         "pci_bus_id": f"00000000:{10 + i}:00.0",
         "memory": {"total": 80 << 30, "used": 3 << 30},
         "utilization": {"gpu": 40 + i, "memory": 10}, "temperature": 50 + i,
         "power_usage_mw": 350000, "power_limit_mw": 700000, "enforced_power_limit_mw": 700000,
         "clocks": {"sm": 1980}, "throttle_reasons": 0,
         "ecc": {"corrected_aggregate": 0, "uncorrected_aggregate": 0},
         "retired_pages": {"single_bit": 0, "double_bit": 0, "pending": 0},
         "pcie_replay_counter": 0} for i in range(8)]
json.dump({"driver_version": "550.54.15", "gpus": gpus}, open(sys.argv[1], "w"))
PY

mkdir -p "$tmp/ctl"
/usr/bin/python3 "$here/tests/support/controller/test_controller.py" --state-dir "$tmp/ctl" --host 127.0.0.1 --port 0 \
  >"$tmp/ctl.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/ctl/port" ] && break; sleep 0.1; done
[ -s "$tmp/ctl/port" ] || { echo "the test controller did not start:" >&2; cat "$tmp/ctl.log" >&2; exit 1; }
port=$(cat "$tmp/ctl/port")

node_env=(GPUZ_IDENTITY_DIR="$tmp/identity" GPUZ_MACHINE_ID_FILE="$tmp/machine-id"
          GPUZ_MANIFEST_PATH="$tmp/manifest.json" GPUZ_RUNTIME_DIR="$tmp/run" NODE_ID=idle-bench GPUZ_LOG=warn)
env -u GPUZ_CONTROLLER_URLS -u GPUZ_HEALTH_BIND -u GPUZ_WORKER_HEALTH_PORT -u DISCOVERY_ENABLED "${node_env[@]}" \
  "$bin" enroll --controller "wss://127.0.0.1:$port" --token "$(cat "$tmp/ctl/token")" >"$tmp/enroll.log" 2>&1 ||
  { echo "enrollment failed:" >&2; cat "$tmp/enroll.log" >&2; exit 1; }

run_env=(LD_LIBRARY_PATH="$nvml_dir" GPUZ_FAKE_NVML_STATE="$tmp/nvml.json")

# The start-up: each start logs at info (text lines stamped to the microsecond),
# waits for its link, and is stopped before the next.
starts=${GPUZ_IDLE_STARTS:-7}
startup_ms=()
for i in $(seq "$starts"); do
  log="$tmp/start-$i.log"
  env -u GPUZ_CONTROLLER_URLS -u GPUZ_HEALTH_BIND -u GPUZ_WORKER_HEALTH_PORT -u DISCOVERY_ENABLED "${node_env[@]}" \
    "${run_env[@]}" GPUZ_LOG=info GPUZ_LOG_FORMAT=text "$bin" run >"$log" 2>&1 &
  spid=$!
  for _ in $(seq 300); do
    grep -q 'connected (mTLS)' "$log" 2>/dev/null && break
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  ms=$(/usr/bin/python3 - "$log" <<'PY'
import datetime, re, sys
stamps = {}
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"(\S+Z)\s+\w+\s+\S+: (worker starting|connected \(mTLS\))", line)
    if m and m.group(2) not in stamps:
        stamps[m.group(2)] = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%fZ")
if len(stamps) == 2:
    print("%.1f" % ((stamps["connected (mTLS)"] - stamps["worker starting"]).total_seconds() * 1000))
PY
)
  [ -n "$ms" ] || { echo "start $i did not connect:" >&2; tail -20 "$log" >&2; exit 1; }
  startup_ms+=("$ms")
done
startup_median=$(printf '%s\n' "${startup_ms[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
startup_best=$(printf '%s\n' "${startup_ms[@]}" | sort -n | head -1)

env -u GPUZ_CONTROLLER_URLS -u GPUZ_HEALTH_BIND -u GPUZ_WORKER_HEALTH_PORT -u DISCOVERY_ENABLED "${node_env[@]}" \
  "${run_env[@]}" "$bin" run >"$tmp/daemon.log" 2>&1 &
pid=$!
pids+=("$pid")

# Connected once the controller has seen the first heartbeat.
for _ in $(seq 300); do
  grep -q 'worker:heartbeat' "$tmp/ctl/ws.jsonl" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'worker:heartbeat' "$tmp/ctl/ws.jsonl" 2>/dev/null ||
  { echo "the daemon did not connect:" >&2; tail -20 "$tmp/daemon.log" >&2; exit 1; }
sleep "$warmup"

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }

hz=$(getconf CLK_TCK)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
t0=$(ticks)
rss0=$(field VmRSS)
sleep "$seconds"
kill -0 "$pid" 2>/dev/null || { echo "the daemon ended during the measurement:" >&2; tail -20 "$tmp/daemon.log" >&2; exit 1; }
t1=$(ticks)
rss1=$(field VmRSS)
rss_anon=$(field RssAnon)
rss_file=$(field RssFile)
hwm=$(field VmHWM)
threads=$(field Threads)
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
beats=$(grep -c 'worker:heartbeat' "$tmp/ctl/ws.jsonl" || true)

cpu_s=$(awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN { printf "%.2f", d / hz }')
cpu_pct=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f", 100 * d / hz / s }')
verdict() { awk -v v="$1" -v aim="$2" 'BEGIN { print (v <= aim ? "" : ", MISSED") }'; }
echo "start-up, \"worker starting\" to \"connected (mTLS)\", ${starts} starts:"
echo "  median ${startup_median} ms, best ${startup_best} ms (aim <= 50 ms$(verdict "$startup_median" 50)); each: ${startup_ms[*]} ms"
echo "idle daemon, 8 GPUs, monitor running, over ${seconds} s (after ${warmup} s of warm-up):"
echo "  resident memory: ${rss0} kB at the start, ${rss1} kB at the end, peak ${hwm} kB (goal <= 20480 kB$(verdict "$rss1" 20480))"
echo "    at the end ${rss_anon} kB of it the process's own memory, ${rss_file} kB pages of the executable and its libraries"
echo "  CPU: ${cpu_s} s user+system = ${cpu_pct} % of one core"
echo "  threads: ${threads}; heartbeats the controller received: ${beats}"
echo "  machine: $(nproc) CPUs, load average ${load_before} before, ${load_after} after"
