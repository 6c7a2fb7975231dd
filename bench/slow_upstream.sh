#!/usr/bin/env bash
# The proxy in front of a slow upstream and of one that stalls, on 127.0.0.1. The upstream is
# bench/slow_upstream.py (TLS with the bench's test CA, HTTP/1.1 keep-alive), measured by
# bench/slow_reads.py and curl.
#
#   slow   - 400 cold 64 KiB reads at distinct offsets, each inside one 1 MiB chunk (the chunked
#            path: every read is an S3 fetch), one after the other on one keep-alive connection,
#            from an upstream that waits 10 ms before each answer and 800 ms before 3 % of them
#            (seeded, the same sequence for each row): p50, p99 and the slowest read, and S3
#            requests per read as the upstream counted them and as the proxy counted them against
#            the reads' metrics id; the proxy with default options, the proxy with
#            --upstream-hedge-after-ms auto (when the binary has it), and the same reads straight
#            from the upstream (the anchor).
#   stall  - the proxy with 1 s connect and read deadlines, in front of an upstream that stalls
#            three ways (silent: never answers a request; partial: the head and part of the body,
#            then nothing; mute: never completes the TLS handshake), for a chunked read, a read in
#            a head extent and a pass-through: the time until the client has its answer and what
#            it got, against the goal (the deadlines that can pass, plus 1 s: a chunked or
#            head-extent read can meet the stall twice, in its fetch and in the pass-through it
#            falls back to); then the time from SIGTERM to the process's exit with a stalled
#            pass-through in flight. The same rows follow for the proxy with no deadlines (0),
#            the client giving up after 10 s: what a stall costs without them.
#
#   bench/slow_upstream.sh [sections...]     default: slow stall
# Environment: QLR_BINARY (the proxy), READS (400), CLIENT_TIMEOUT_S (10).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

SECTIONS=${*:-slow stall}
BIN=${QLR_BINARY:-build/release/src/quarry_lane_relay}
READS=${READS:-400}
CLIENT_TIMEOUT_S=${CLIENT_TIMEOUT_S:-10}
SLOW_SIZE=$((32 << 20))   # 32 chunks of 1 MiB, room for 480 distinct 64 KiB reads
STALL_SIZE=$((4 << 20))
work=$(mktemp -d)
# Every process this script starts is a job of this shell: an early exit leaves none behind (a
# proxy without deadlines may be stuck in its stop, so they get SIGKILL).
cleanup() {
  local pids
  pids=$(jobs -p)
  disown -a  # no notice of each killed job
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
die() { echo "bench: $*" >&2; exit 1; }
trap cleanup EXIT

make_test_ca "$work"

# Starts an upstream: start_upstream [slow_upstream.py options...]. Sets UP_PID, UP_PORT, UP_CTL
# and UP_URL; exits when it does not come up.
start_upstream() {
  UP_PORT=$(free_port)
  UP_CTL=$(free_port)
  python3 bench/slow_upstream.py --port "$UP_PORT" --control-port "$UP_CTL" \
    --cert "$work/leaf.pem" --key "$work/leaf.key" "$@" 2>>"$work/upstream.err" &
  UP_PID=$!
  UP_URL="https://127.0.0.1:$UP_PORT/obj"
  for _ in $(seq 200); do up_count >/dev/null 2>&1 && return 0; sleep 0.05; done
  die "the test upstream did not start"
}
up_count() { curl -sf --max-time 5 "http://127.0.0.1:$UP_CTL/count" | awk '{print $1}'; }
up_conns() { curl -sf --max-time 5 "http://127.0.0.1:$UP_CTL/count" | awk '{print $2}'; }
stop() {  # pid: SIGTERM, then wait for it
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Starts a proxy with a state directory of its own: start_proxy NAME [options...]. Sets PX_PID,
# PX_PORT and PX_URL; returns 1 when the process ends before it serves (an option it does not know).
start_proxy() {
  local name=$1; shift
  SSL_CERT_FILE="$work/ca.pem" "$BIN" run-foreground --state-dir "$work/state-$name" \
    --snapshot-interval-s 0 "$@" >/dev/null 2>"$work/$name.err" &
  PX_PID=$!
  for _ in $(seq 200); do
    if [ -s "$work/state-$name/quarry-lane-relay.port" ]; then
      PX_PORT=$(cat "$work/state-$name/quarry-lane-relay.port")
      PX_URL="http://127.0.0.1:$PX_PORT/"
      check 200 2 "${PX_URL}healthz"
      return 0
    fi
    kill -0 "$PX_PID" 2>/dev/null || { wait "$PX_PID" 2>/dev/null || true; return 1; }
    sleep 0.05
  done
  die "the proxy $name did not start"
}
# A counter of the proxy's /metrics: metric NAME_AND_LABELS.
metric() {
  curl -s --max-time 5 "${PX_URL}metrics" | awk -v m="$1" '$1 == m {print $2; f = 1} END {if (!f) print 0}'
}
ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }

section_slow() {
  local model=(--size "$SLOW_SIZE" --wait-ms 10 --slow-ms 800 --slow-fraction 0.03 --seed 7)
  local r="range: bytes=1000-66535"
  echo "slow: $READS cold 64 KiB reads one after the other; upstream waits 10 ms, 800 ms for 3 %"
  printf '  %-26s %9s %9s %9s %9s %14s %14s\n' "" "p50 ms" "p99 ms" "mean ms" "max ms" \
    "upstream/read" "proxy S3/read"
  declare -A p50 p99 mean
  for row in default hedge direct; do
    # A fresh upstream for each row: the same seed gives each row the same draws, in order
    # (the check's request, the untimed first read, then the timed reads).
    start_upstream "${model[@]}"
    local via=()
    case $row in
      default)
        start_proxy slow-default || die "the proxy did not start: $(cat "$work/slow-default.err")"
        via=(--proxy-port "$PX_PORT" --metrics-id bench-slow-default) ;;
      hedge)
        if ! start_proxy slow-hedge --upstream-hedge-after-ms auto; then
          echo "  hedging: not available in this binary"
          stop "$UP_PID"
          continue
        fi
        via=(--proxy-port "$PX_PORT" --metrics-id bench-slow-hedge) ;;
      direct) ;;
    esac
    if [ "$row" = direct ]; then
      CURL_CA_BUNDLE="$work/ca.pem" check 206 65536 "$UP_URL" "$r"
    else
      check 206 65536 "$PX_URL" "x-upstream-url: $UP_URL" "$r"
    fi
    local out
    out=$(python3 bench/slow_reads.py reads --upstream "$UP_URL" --size "$SLOW_SIZE" \
      --reads "$READS" --cacert "$work/ca.pem" --control-port "$UP_CTL" "${via[@]}")
    read -r a b avg m ups pxs <<<"$out"
    p50[$row]=$a; p99[$row]=$b; mean[$row]=$avg
    local per_up per_px=-
    per_up=$(python3 -c "print(f'{$ups / $READS:.3f}')")
    if [ "$pxs" != - ]; then per_px=$(python3 -c "print(f'{$pxs / $READS:.3f}')"); fi
    local label
    case $row in
      default) label="proxy, default options" ;;
      hedge) label="proxy, hedge after auto" ;;
      direct) label="straight (anchor)" ;;
    esac
    printf '  %-26s %9s %9s %9s %9s %14s %14s\n' "$label" "$a" "$b" "$avg" "$m" "$per_up" "$per_px"
    if [ "$row" != direct ]; then stop "$PX_PID"; fi
    stop "$UP_PID"
  done
  for row in default hedge; do
    [ -n "${p50[$row]:-}" ] || continue
    printf '  %-26s p50 %s, p99 %s, mean %s\n' "ratio $row / straight" \
      "$(ratio "${p50[$row]}" "${p50[direct]}")" "$(ratio "${p99[$row]}" "${p99[direct]}")" \
      "$(ratio "${mean[$row]}" "${mean[direct]}")"
  done
}

# The read kinds of the stall section: a name, then its headers (x-upstream-url is added). Every
# one asks for the same 64 KiB; the head extent's prefix is made unique per row by the caller.
READ_RANGE="range: bytes=100000-165535"
READ_FIRST=100000
kinds=(chunked extent pass)
kind_headers() {  # kind prefix
  case $1 in
    chunked) printf '%s\n' "$READ_RANGE" ;;
    extent) printf '%s\n' "$READ_RANGE" "x-l2-cache-range: $2@0-1048575" ;;
    pass) printf '%s\n' "$READ_RANGE" "x-request-size: 65536" ;;
  esac
}
# How many upstream deadlines a read of a kind can meet: a chunked or head-extent read falls back
# to a pass-through after its fetch failed.
kind_waits() { [ "$1" = pass ] && echo 1 || echo 2; }

# One read through the proxy, timed by curl and capped at CLIENT_TIMEOUT_S. Prints
# "seconds status bytes outcome bytes_ok reason".
stalled_read() {  # kind prefix
  local hs=() line
  while IFS= read -r line; do hs+=(-H "$line"); done < <(kind_headers "$1" "$2")
  local got rc=0
  rm -f "$work/body"
  got=$(curl -s -o "$work/body" -w '%{time_total} %{http_code} %{size_download}' \
    --max-time "$CLIENT_TIMEOUT_S" "${hs[@]}" -H "x-upstream-url: $UP_URL" "$PX_URL") || rc=$?
  local t status bytes outcome ok=- why=-
  read -r t status bytes <<<"$got"
  case $rc in
    0) if [ "${status:0:1}" = 2 ]; then outcome=complete; else outcome=answered; fi ;;
    18|56|92) outcome="cut" ;;
    28) if [ "$status" = 000 ]; then outcome="no-answer"; else outcome="stuck-body"; fi ;;
    52) outcome="empty-reply" ;;
    *) outcome="curl-error-$rc" ;;
  esac
  if [ "${status:0:1}" = 2 ]; then
    if python3 bench/slow_reads.py verify "$READ_FIRST" "$work/body" 2>/dev/null; then ok=yes; else ok=NO; fi
  elif [ -s "$work/body" ]; then
    why=$(head -c 90 "$work/body" | tr -s ' \n' '_')
  fi
  echo "$t $status $bytes $outcome $ok $why"
}

# Checks that the upstream stalls the way its mode says, straight, before any figure is taken
# through it: a proxy's quick 502 must come from the stall, not from a dead upstream.
check_stall() {  # mode
  local got rc=0 want
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 1.5 \
    --cacert "$work/ca.pem" -H "$READ_RANGE" "$UP_URL") || rc=$?
  case $1 in
    silent|mute) want="000 0" ;;
    partial) want="206 32768" ;;
  esac
  if [ "$rc" != 28 ] || [ "$got" != "$want" ]; then
    die "the $1 upstream answered '$got' (curl $rc), expected '$want' and a stall"
  fi
}

stall_rows() {  # deadline_ms
  local ms=$1 goal_unit
  goal_unit=$(python3 -c "print($ms / 1000 if $ms else 1)")
  if [ "$ms" = 0 ]; then
    echo "stall: no deadlines (0), the client gives up after $CLIENT_TIMEOUT_S s; goal as with 1 s deadlines"
    goal_unit=1
  else
    echo "stall: --upstream-connect-timeout-ms $ms --upstream-read-timeout-ms $ms"
  fi
  start_proxy "stall-$ms" --upstream-connect-timeout-ms "$ms" --upstream-read-timeout-ms "$ms" ||
    die "the proxy did not start: $(cat "$work/stall-$ms.err")"
  # The read kinds through a healthy upstream first: each must be a whole 206.
  start_upstream --size "$STALL_SIZE"
  local kind hs line
  for kind in "${kinds[@]}"; do
    hs=()
    while IFS= read -r line; do hs+=("$line"); done < <(kind_headers "$kind" "check-$ms")
    check 206 65536 "$PX_URL" "${hs[@]}" "x-upstream-url: $UP_URL"
  done
  stop "$UP_PID"
  # up: requests/connections the upstream saw; px: S3 requests the proxy counted; deadlines: the
  # proxy's expired waits (connect, head, body).
  printf '  %-8s %-8s %8s %7s %7s %-11s %-6s %5s %3s %-11s %7s  %s\n' mode read "time s" status \
    bytes outcome bytes? up px deadlines "goal s" verdict
  local mode
  for mode in silent partial mute; do
    start_upstream --size "$STALL_SIZE" --stall "$mode"
    check_stall "$mode"
    for kind in "${kinds[@]}"; do
      local up0 uc0 px0 c0 h0 b0 out goal verdict
      up0=$(up_count); uc0=$(up_conns); px0=$(metric upstream_requests_total)
      c0=$(metric 'upstream_deadlines_expired_total{wait="connect"}')
      h0=$(metric 'upstream_deadlines_expired_total{wait="head"}')
      b0=$(metric 'upstream_deadlines_expired_total{wait="body"}')
      out=$(stalled_read "$kind" "obj-$mode-$ms")
      read -r t status bytes outcome ok why <<<"$out"
      local up px dl
      up="$(($(up_count) - up0))/$(($(up_conns) - uc0))"; px=$(($(metric upstream_requests_total) - px0))
      dl="c$(($(metric 'upstream_deadlines_expired_total{wait="connect"}') - c0))"
      dl+=" h$(($(metric 'upstream_deadlines_expired_total{wait="head"}') - h0))"
      dl+=" b$(($(metric 'upstream_deadlines_expired_total{wait="body"}') - b0))"
      goal=$(python3 -c "print(f'{$(kind_waits "$kind") * $goal_unit + 1:.1f}')")
      verdict=$(python3 -c "print('meets' if $t <= $goal else 'MISSES')")
      case $outcome in no-answer|stuck-body) verdict="MISSES (client gave up)" ;; esac
      printf '  %-8s %-8s %8.2f %7s %7s %-11s %-6s %5s %3s %-11s %7s  %s\n' "$mode" "$kind" "$t" \
        "$status" "$bytes" "$outcome" "$ok" "$up" "$px" "${dl// /,}" "$goal" "$verdict"
      if [ "$why" != - ]; then printf '  %-17s %s\n' "" "answer: ${why//_/ }"; fi
    done
    stop "$UP_PID"
  done

  # The stop: a pass-through held by a silent upstream is in flight when SIGTERM comes.
  start_upstream --size "$STALL_SIZE" --stall silent
  check_stall silent
  local before
  before=$(up_count)
  curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 30 -H "$READ_RANGE" \
    -H "x-request-size: 65536" -H "x-upstream-url: $UP_URL" "$PX_URL" >"$work/inflight" 2>&1 &
  local reader=$!
  for _ in $(seq 200); do [ "$(up_count)" -gt "$before" ] && break; sleep 0.025; done
  [ "$(up_count)" -gt "$before" ] || die "the pass-through never reached the upstream"
  local took exited
  read -r took exited < <(python3 - "$PX_PID" "$CLIENT_TIMEOUT_S" <<'PY'
import os, signal, sys, time
pid, cap = int(sys.argv[1]), float(sys.argv[2])
def running():  # the proxy is the shell's child, not ours: an exited one is gone or a zombie
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
t0 = time.monotonic()
os.kill(pid, signal.SIGTERM)
while time.monotonic() - t0 < cap:
    if not running():
        break
    time.sleep(0.005)
else:
    print(f"{cap:.2f} no")
    sys.exit()
print(f"{time.monotonic() - t0:.2f} yes")
PY
  )
  local goal
  goal=$(python3 -c "print(f'{$goal_unit + 1:.1f}')")
  if [ "$exited" = yes ]; then
    wait "$PX_PID" 2>/dev/null || true
    printf '  %-44s %6s s, goal %s s: %s\n' "stop with a stalled pass-through in flight" "$took" \
      "$goal" "$(python3 -c "print('meets' if $took <= $goal else 'MISSES')")"
  else
    printf '  %-44s still running after %s s: MISSES\n' "stop with a stalled pass-through in flight" "$took"
    # A second SIGTERM ends the drain at once; a process that survives even that is killed.
    local t0 t1
    t0=$(date +%s.%N)
    kill -TERM "$PX_PID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$PX_PID" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$PX_PID" 2>/dev/null; then
      kill -KILL "$PX_PID"
      printf '  %-44s did not end it either: killed\n' "a second SIGTERM"
    else
      t1=$(date +%s.%N)
      printf '  %-44s ended it in %.2f s\n' "a second SIGTERM" "$(python3 -c "print($t1 - $t0)")"
    fi
    wait "$PX_PID" 2>/dev/null || true
  fi
  wait "$reader" 2>/dev/null || true
  printf '  %-44s %s\n' "the in-flight read got (status bytes)" "$(cat "$work/inflight")"
  stop "$UP_PID"
}

section_stall() {
  stall_rows 1000
  stall_rows 0
}

for section in $SECTIONS; do
  case $section in
    slow) section_slow ;;
    stall) section_stall ;;
    *) echo "bench: unknown section $section" >&2; exit 2 ;;
  esac
done
