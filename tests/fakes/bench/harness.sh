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
# Careless harnesses, each first reporting its pid as the phase "pid N":
#   closed    closes its standard output, then sleeps 30 s
#   orphan    a result, then exits leaving a 30 s sleep that holds its output
#   leftover  leaves a background sleep (no pipe of the worker), then a result
#   longline  48 MiB without a line end, then a line end and a result
#   bigphase  a phase of 1 000 000 characters (1023 "a", then "é"), a result
#   straggler leaves a process in a session of its own that, once the worker has
#             killed the harness's group, prints "straggler" phases on its output
#             for 5 s (having made the file "straggler-printed" beside the job's
#             folder after the first); a result
#   stalled   starts a 600 s sleep in its group, reports the phase "warmup" and
#             waits for the sleep
#   groupterm cleans up as some harnesses do: catching SIGTERM itself, it sends
#             SIGTERM to its whole group (once another member, the worker's
#             guard, has joined it), then behaves as "stalled"
#   grouptstp as "groupterm" with SIGTSTP, which it ignores itself: the stop
#             a shell's job control sends to a group
# Others:
#   flood     300 000 point events as fast as it can, then a result
#   corpus    a result whose metrics hold the sha256 of corpus.jsonl in the job's
#             corpusDir, then appends a line to that file
#   huge      a result with ttft_ms 1e400 and tokens_per_sec_single 12.5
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
flood)
  awk 'BEGIN { for (i = 0; i < 300000; i++) printf "{\"event\":\"point\",\"phase\":\"flood\",\"concurrency\":%d}\n", i }'
  echo '{"event":"result","status":"ok","metrics":{}}'
  ;;
corpus)
  dir=$(sed -n 's/.*"corpusDir":"\([^"]*\)".*/\1/p' "$job")
  sum=$(sha256sum "$dir/corpus.jsonl" | cut -d' ' -f1)
  echo '{"prompt":"changed after staging"}' >>"$dir/corpus.jsonl"
  echo "{\"event\":\"result\",\"status\":\"ok\",\"metrics\":{\"corpus_sha256\":\"$sum\"}}"
  ;;
huge)
  echo '{"event":"result","status":"ok","columns":{"ttft_ms":1e400,"tokens_per_sec_single":12.5}}'
  ;;
closed | orphan | leftover | longline | bigphase | straggler | stalled | groupterm | grouptstp)
  echo "{\"event\":\"phase\",\"phase\":\"pid $$\"}"
  case $profile in
  closed)
    exec >&-
    sleep 30
    ;;
  stalled)
    sleep 600 </dev/null >/dev/null 2>&1 &
    echo '{"event":"phase","phase":"warmup"}'
    wait
    ;;
  groupterm | grouptstp)
    sig=TERM
    [ "$profile" = grouptstp ] && sig=TSTP
    if [ $sig = TERM ]; then trap : TERM; else trap '' TSTP; fi
    # Another member of this group, before this shell starts any child.
    tries=0
    until [ -n "${other:-}" ] || [ $tries -ge 12000 ]; do
      for stat in /proc/[0-9]*/stat; do
        read -r s 2>/dev/null <"$stat" || continue
        set -- ${s##*) }
        [ "$3" = "$$" ] && [ "$stat" != "/proc/$$/stat" ] && other=$stat
      done
      [ -n "${other:-}" ] || sleep 0.01
      tries=$((tries + 1))
    done
    kill -$sig 0
    sleep 600 </dev/null >/dev/null 2>&1 &
    echo '{"event":"phase","phase":"warmup"}'
    wait
    ;;
  orphan)
    echo '{"event":"result","status":"ok","metrics":{}}'
    sleep 30 &
    ;;
  leftover)
    sleep 97 </dev/null >/dev/null 2>&1 &
    echo '{"event":"result","status":"ok","metrics":{}}'
    ;;
  longline)
    head -c 50331648 /dev/zero | tr '\0' x
    echo
    echo '{"event":"result","status":"ok","metrics":{}}'
    ;;
  straggler)
    # A member of this group holds the only write end of the pipe the straggler
    # reads: the worker kills the group once it has seen the harness exit, and
    # that end closing is the moment the run is over for the worker. The
    # straggler then prints at once, and says so in "straggler-printed" beside
    # the job's folder.
    printed=${job%/*}/../straggler-printed
    sleep 3600 2>/dev/null | setsid sh -c '
      cat >/dev/null
      i=0
      while [ $i -lt 250 ]; do
        echo "{\"event\":\"phase\",\"phase\":\"straggler\"}"
        [ $i -eq 0 ] && : >"$1"
        i=$((i + 1))
        sleep 0.02
      done' sh "$printed" 2>/dev/null &
    # Not before it has left this group, which goes with the harness.
    child=$!
    while s=$(cat /proc/$child/stat 2>/dev/null); do
      set -- ${s##*) }
      [ "$3" != "$$" ] && break
      sleep 0.01
    done
    echo '{"event":"result","status":"ok","metrics":{}}'
    ;;
  bigphase)
    awk 'BEGIN {
      printf "{\"event\":\"phase\",\"phase\":\""
      for (i = 0; i < 1023; i++) printf "a"
      for (i = 1023; i < 1000000; i++) printf "\303\251"
      printf "\"}\n"
    }'
    echo '{"event":"result","status":"ok","metrics":{}}'
    ;;
  esac
  ;;
*)
  echo "unknown profile $profile" >&2
  exit 2
  ;;
esac
