#!/bin/sh
# A stand-in for the benchmark harness: `harness.sh --job FILE` reads "profile"
# and "baseUrl" from the job file and behaves as the profile says.
#   ok        phases and points, then times one streamed completion of 16 tokens
#             from baseUrl and prints a result with ttft_ms and tokens_per_sec_single
#   two       two results; the second is the one that counts
#   noresult  phases only, exit 0
#   fail      300 numbered lines on standard error, exit 3
#   sig       killed by SIGKILL
#   slow      reports its pid and a sleeping grandchild's, then waits for it
#   bulk      200 KiB of standard error, 10000 point events, a result
#   badutf8   a line that is not UTF-8 on each output, 200 KiB more standard
#             error, ignored output lines, a result
[ "$1" = "--job" ] || { echo "usage: harness.sh --job FILE" >&2; exit 64; }
job=$2
profile=$(sed -n 's/.*"profile":"\([^"]*\)".*/\1/p' "$job")
base=$(sed -n 's/.*"baseUrl":"\([^"]*\)".*/\1/p' "$job")

stderr_kib() {
  awk -v n="$1" 'BEGIN { for (i = 0; i < n * 8; i++) printf "%0127d\n", i }' >&2
}

case $profile in
ok)
  echo '{"event":"phase","phase":"warmup"}'
  echo '{"event":"point","phase":"single","concurrency":1}'
  times=$(curl -sS -N -o /dev/null -w '%{time_starttransfer} %{time_total}' \
    -H 'Content-Type: application/json' \
    -d '{"model":"m","prompt":"hello","max_tokens":16,"stream":true}' "$base/v1/completions") || exit 5
  echo "$times" | awk '{ printf "{\"event\":\"result\",\"status\":\"ok\",\"columns\":{\"ttft_ms\":%.3f,\"tokens_per_sec_single\":%.3f},\"metrics\":{\"env_warnings\":[\"thermal\"]}}\n", $1 * 1000, 16 / $2 }'
  ;;
two)
  echo '{"event":"result","status":"disqualified","disqualified_reason":"first"}'
  echo '{"event":"result","status":"dominated","columns":{"ttft_ms":2}}'
  ;;
noresult)
  echo '{"event":"phase","phase":"warmup"}'
  ;;
fail)
  i=1
  while [ $i -le 300 ]; do echo "fail line $i of the harness" >&2; i=$((i + 1)); done
  exit 3
  ;;
sig)
  echo "about to die" >&2
  kill -KILL $$
  ;;
slow)
  sleep 600 &
  echo "{\"event\":\"phase\",\"phase\":\"sleeping $$ $!\"}"
  wait
  ;;
bulk)
  stderr_kib 200
  awk 'BEGIN { for (i = 0; i < 10000; i++) printf "{\"event\":\"point\",\"phase\":\"bulk\",\"concurrency\":%d}\n", i }'
  echo '{"event":"result","status":"ok","metrics":{}}'
  ;;
badutf8)
  printf 'bad \377\376 line\n' >&2
  printf 'bad \377\376 line\n'
  stderr_kib 200
  echo 'not an event'
  echo '{"event":"result","status":"ok","metrics":null}'
  ;;
*)
  echo "unknown profile $profile" >&2
  exit 2
  ;;
esac
