#!/usr/bin/env bash
# End-to-end benchmarks of the proxy against anchors measured in the same run, on 127.0.0.1:
#   healthz  - GET /healthz vs nginx serving "ok" from a static file;
#   hits     - 4 KiB and 1 MiB range reads answered from the proxy's memory cache vs nginx
#              answering the same ranges of the same bytes from a static file;
#   l2       - 1 MiB reads answered from the L2 directory (entry files on tmpfs, memory tier of
#              capacity 0, so every read is an L2 read) vs nginx serving the same bytes from a file
#              on the same tmpfs;
#   pass     - a 1 GiB pass-through from a TLS upstream (nginx with a test CA) vs curl downloading
#              the same object directly from that upstream: throughput, CPU seconds of the proxy
#              vs curl's own, and the proxy's peak RSS during it (also with a reader limited to
#              50 MB/s) against its RSS idle after start;
#   cold     - 64 KiB chunked reads (never cached, so every read is an S3 fetch over a pooled
#              connection), one after the other on one keep-alive connection: p50 and p99 against
#              the same reads straight from the TLS upstream on a keep-alive connection;
#   cores    - 32 connections of cold 256 KiB reads (wrk) against the same reads straight from the
#              TLS upstream, and the busiest proxy thread's share of the proxy's CPU time;
#   start    - exec to port file of the proxy vs exec to pid file of nginx, and exec to the first
#              answer of each (median of 21, the two taken in turn);
#   shared   - 64 clients at once reading inside 16 cold 1 MiB head extents through an upstream
#              with 20 ms added latency: S3 requests made (the goal is one per extent) and the time
#              until every read is answered, against the 16 extents fetched straight from the
#              same upstream at once (curl);
#   whole    - one `bytes=0-` read of a 64 MiB object through --whole-ranges (one read stream whose
#              requests grow from 2 MiB), the upstream behind a relay that adds WHOLE_DELAY_MS (20) to
#              every answer: wall time vs the same bytes read straight from the upstream in one
#              request (curl), S3 requests per read, the same read done the default way (one
#              request per chunk, each waiting its round trip), and the proxy's peak RSS;
#   runs     - a reader's loop over a cold 64 MiB object (`bytes=pos-`, one 1 MiB chunk per answer,
#              on from its end) through --sequential-streams, behind the same WHOLE_DELAY_MS relay:
#              wall time and S3 requests per loop against one direct read, and the loop without
#              runs; a reader that takes one chunk and leaves (a run's closed range, and a
#              --whole-ranges `bytes=0-`): S3 requests and bytes the upstream sent; 16 loops (and
#              16 whole reads) at once: the proxy's peak RSS above its RSS idle;
#   slow     - cold 64 KiB reads from an upstream that is slow now and then (10 ms, 800 ms for 3 %)
#              through the proxy, with and without hedging, against the same reads straight;
#   stall    - reads and a stop while the upstream stalls three ways, with 1 s deadlines and
#              without any. Both run bench/slow_upstream.sh (its own upstream and proxies).
# HTTP/1.1 load comes from wrk, h2c load from h2load, both with the same concurrency for both
# sides. Prints requests (or bytes) per second for both and the ratio proxy / anchor.
#
#   bench/run.sh [seconds] [sections...]     default: 5 s, all sections
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

SECONDS_PER_RUN=${1:-5}
shift || true
SECTIONS=${*:-healthz hits l2 pass cold cores start shared whole runs slow stall}
LATENCY=${LATENCY:-build/release/bench/latency/read_latency}
BIN=${QLR_BINARY:-build/release/src/quarry_lane_relay}
CONNS=${CONNS:-64}            # wrk connections
WHOLE_DELAY_MS=${WHOLE_DELAY_MS:-20}  # latency the relay adds in the whole section
H2_CONNS=${H2_CONNS:-16}      # h2load connections ...
H2_STREAMS=${H2_STREAMS:-32}  # ... times concurrent streams each
work=$(mktemp -d)
shm=$(mktemp -d -p /dev/shm)
chmod 755 "$work" "$shm"  # nginx workers run as another user
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work" "$shm"
}
trap cleanup EXIT

# Runs a command and prints its output followed by the CPU seconds (user + system) it used.
with_cpu() {
  "$@"
  printf ' '
  times > "$work/times"  # a builtin in this shell: a pipe would run it in a child of its own
  awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] }
                 printf "%.2f", t }' "$work/times"
}
# CPU seconds (user + system) a running process has used so far.
proc_cpu() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"; }
ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }
# CPU ticks of every thread of a process: "tid ticks" lines.
thread_ticks() {
  for t in /proc/"$1"/task/*; do awk '{print $1, $14 + $15}' "$t/stat"; done
}
# The busiest thread's share of the CPU ticks between two thread_ticks samples.
busiest_share() {  # before_file after_file
  python3 - "$1" "$2" <<'PY'
import sys
def load(p): return {l.split()[0]: int(l.split()[1]) for l in open(p) if l.strip()}
a, b = load(sys.argv[1]), load(sys.argv[2])
d = [b[t] - a.get(t, 0) for t in b]
print(f"{max(d) / max(1, sum(d)) * 100:.0f} %")
PY
}
report() {  # name proxy anchor unit
  printf '%-34s proxy %12s   anchor %12s %-6s ratio %s\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$3")"
}
wrk_rps() {  # url [header...]
  local url=$1; shift
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  wrk -t1 -c"$CONNS" -d"${SECONDS_PER_RUN}s" "${args[@]}" "$url" | awk '/Requests\/sec/ {print $2}'
}
h2_rps() {  # url [header...]
  local url=$1; shift
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  h2load -c"$H2_CONNS" -m"$H2_STREAMS" -D"$SECONDS_PER_RUN" "${args[@]}" "$url" 2>/dev/null |
    awk '/^finished in/ {gsub(",", "", $4); print $4}'
}

# --- Test CA and a certificate for the TLS upstream.
make_test_ca "$work"

# --- nginx: anchor (plain HTTP/1.1 and h2c) and TLS upstream, all serving $work/html.
mkdir -p "$work/html"
printf ok > "$work/html/healthz"
head -c $((4 << 20)) /dev/urandom > "$work/html/obj4m"
head -c $((16 << 20)) /dev/urandom > "$work/html/obj16m"
if [[ " $SECTIONS " == *" pass "* ]]; then head -c $((1 << 30)) /dev/urandom > "$work/html/obj1g"; fi
if [[ " $SECTIONS " == *" whole "* || " $SECTIONS " == *" runs "* ]]; then
  head -c $((64 << 20)) /dev/urandom > "$work/html/obj64m"
fi
NGX_H1=$(free_port); NGX_H2=$(free_port); NGX_TLS=$(free_port); NGX_SHM=$(free_port)
NGX_TLS_LOG=$(free_port)  # the same TLS upstream, logging the bytes it sends per request
mkdir -p "$shm/html" && head -c $((1 << 20)) "$work/html/obj4m" > "$shm/html/head1m"
start_nginx "$work" 2 "
  server { listen 127.0.0.1:$NGX_H1; root $work/html; }
  server { listen 127.0.0.1:$NGX_H2 http2; root $work/html; }
  server { listen 127.0.0.1:$NGX_SHM; root $shm/html; }
  server {
    listen 127.0.0.1:$NGX_TLS ssl;
    ssl_certificate $work/leaf.pem; ssl_certificate_key $work/leaf.key;
    root $work/html;
  }
  log_format sent '\$bytes_sent \$http_range';
  server {
    listen 127.0.0.1:$NGX_TLS_LOG ssl;
    ssl_certificate $work/leaf.pem; ssl_certificate_key $work/leaf.key;
    root $work/html;
    access_log $work/tls-sent.log sent;
  }"

# --- the proxy, trusting the test CA.
SSL_CERT_FILE="$work/ca.pem" "$BIN" run-foreground --state-dir "$work/state" \
  --snapshot-interval-s 0 >/dev/null 2>&1 &
PROXY_PID=$!
for _ in $(seq 100); do [ -s "$work/state/quarry-lane-relay.port" ] && break; sleep 0.05; done
PORT=$(cat "$work/state/quarry-lane-relay.port")
# Resident memory of the proxy started and idle, before any section has used it.
IDLE_RSS=$(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$PROXY_PID/status")
PROXY="http://127.0.0.1:$PORT/"
UP="x-upstream-url: https://127.0.0.1:$NGX_TLS/obj4m"
EXTENT="x-l2-cache-range: obj4m@0-1048575"

for section in $SECTIONS; do
  case $section in
    healthz)
      check 200 2 "http://127.0.0.1:$PORT/healthz"
      check 200 2 "http://127.0.0.1:$NGX_H1/healthz"
      report "healthz HTTP/1.1 (wrk)" "$(wrk_rps "http://127.0.0.1:$PORT/healthz")" \
        "$(wrk_rps "http://127.0.0.1:$NGX_H1/healthz")" "req/s"
      report "healthz h2c (h2load)" "$(h2_rps "http://127.0.0.1:$PORT/healthz")" \
        "$(h2_rps "http://127.0.0.1:$NGX_H2/healthz")" "req/s"
      ;;
    hits)
      # One fill puts the 1 MiB head extent into memory; every read below is a hit.
      curl -s -o /dev/null -H "$UP" -H "$EXTENT" -H "range: bytes=0-0" "$PROXY"
      for size in 4096 1048576; do
        r="range: bytes=0-$((size - 1))"
        check 206 "$size" "$PROXY" "$UP" "$EXTENT" "$r"
        check 206 "$size" "http://127.0.0.1:$NGX_H1/obj4m" "$r"
        report "hit $size B HTTP/1.1 (wrk)" "$(wrk_rps "$PROXY" "$UP" "$EXTENT" "$r")" \
          "$(wrk_rps "http://127.0.0.1:$NGX_H1/obj4m" "$r")" "req/s"
        report "hit $size B h2c (h2load)" "$(h2_rps "$PROXY" "$UP" "$EXTENT" "$r")" \
          "$(h2_rps "http://127.0.0.1:$NGX_H2/obj4m" "$r")" "req/s"
      done
      ;;
    l2)
      # A second proxy whose memory tier holds nothing: after one fill stores the entry file,
      # every read is answered from the L2 directory on tmpfs.
      SSL_CERT_FILE="$work/ca.pem" "$BIN" run-foreground --state-dir "$work/state-l2" \
        --snapshot-interval-s 0 --range-cache-bytes 0 --l2cache-dir "$shm/l2" >/dev/null 2>&1 &
      for _ in $(seq 100); do [ -s "$work/state-l2/quarry-lane-relay.port" ] && break; sleep 0.05; done
      L2URL="http://127.0.0.1:$(cat "$work/state-l2/quarry-lane-relay.port")/"
      curl -s -o /dev/null -H "$UP" -H "$EXTENT" -H "range: bytes=0-0" "$L2URL"
      for _ in $(seq 100); do [ -n "$(find "$shm/l2" -type f ! -name '.*' 2>/dev/null)" ] && break; sleep 0.05; done
      r="range: bytes=0-1048575"
      check 206 1048576 "$L2URL" "$UP" "$EXTENT" "$r"
      check 206 1048576 "http://127.0.0.1:$NGX_SHM/head1m" "$r"
      report "L2 hit 1 MiB HTTP/1.1 (wrk)" "$(wrk_rps "$L2URL" "$UP" "$EXTENT" "$r")" \
        "$(wrk_rps "http://127.0.0.1:$NGX_SHM/head1m" "$r")" "req/s"
      ;;
    pass)
      # Throughput, and the CPU time each side spends per GiB: the proxied path runs three
      # processes (upstream, proxy, client) where the direct one runs two, so on a machine with
      # few cores the CPU figures tell where the time goes. The peak resident size is reset first
      # (clear_refs 5), so that the peak reported below is the pass-through's, not that of a
      # section run before it.
      echo 5 > "/proc/$PROXY_PID/clear_refs"
      direct=$(with_cpu curl -s -o /dev/null -w '%{speed_download}' --cacert "$work/ca.pem" \
        "https://127.0.0.1:$NGX_TLS/obj1g")
      proxy_before=$(proc_cpu "$PROXY_PID")
      proxied=$(with_cpu curl -s -o /dev/null -w '%{speed_download}' \
        -H "x-upstream-url: https://127.0.0.1:$NGX_TLS/obj1g" "$PROXY")
      proxy_cpu=$(python3 -c "print(f'{$(proc_cpu "$PROXY_PID") - $proxy_before:.2f}')")
      report "pass-through 1 GiB (curl)" "${proxied% *}" "${direct% *}" "B/s"
      printf '%-34s proxy %s s + its client %s s, direct curl %s s\n' "CPU per GiB" \
        "$proxy_cpu" "${proxied#* }" "${direct#* }"
      printf '%-34s proxy %s s vs direct curl %s s: ratio %s\n' "CPU per GiB, proxy vs curl" \
        "$proxy_cpu" "${direct#* }" "$(ratio "$proxy_cpu" "${direct#* }")"
      # A slow reader: curl limited to 50 MB/s for a few seconds; the body waits in bounded buffers.
      curl -s -o /dev/null --limit-rate 50M --max-time "$SECONDS_PER_RUN" \
        -H "x-upstream-url: https://127.0.0.1:$NGX_TLS/obj1g" "$PROXY" || true
      printf '%-34s %s MiB during the pass-through, %s MiB idle after start\n' "proxy RSS" \
        "$(awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$PROXY_PID/status")" "$IDLE_RSS"
      ;;
    cold)
      r="range: bytes=65536-131071"
      check 206 65536 "$PROXY" "$UP" "$r"
      read -r p50 p99 < <("$LATENCY" "$PROXY" 2000 -H "$UP" -H "$r")
      read -r d50 d99 < <("$LATENCY" "https://127.0.0.1:$NGX_TLS/obj4m" 2000 --cacert "$work/ca.pem" -H "$r")
      report "cold 64 KiB read p50 (us)" "$p50" "$d50" "us"
      report "cold 64 KiB read p99 (us)" "$p99" "$d99" "us"
      printf '%-34s p50 +%s us, p99 +%s us\n' "added latency" "$((p50 - d50))" "$((p99 - d99))"
      ;;
    cores)
      r="range: bytes=262144-524287"
      check 206 262144 "$PROXY" "$UP" "$r"
      thread_ticks "$PROXY_PID" > "$work/ticks.before"
      proxied=$(CONNS=32 wrk_rps "$PROXY" "$UP" "$r")
      thread_ticks "$PROXY_PID" > "$work/ticks.after"
      direct=$(CONNS=32 wrk_rps "https://127.0.0.1:$NGX_TLS/obj4m" "$r")
      gbps() { python3 -c "print(f'{float($1) * 262144 / 1e9:.3f}')"; }
      report "cold 256 KiB x32 conns (wrk)" "$(gbps "$proxied")" "$(gbps "$direct")" "GB/s"
      printf '%-34s %s\n' "busiest proxy thread's CPU share" \
        "$(busiest_share "$work/ticks.before" "$work/ticks.after")"
      ;;
    shared)
      RELAY=$(free_port)
      python3 bench/delay_relay.py "$RELAY" "$NGX_TLS" 20 &
      for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$RELAY") 2>/dev/null && break; sleep 0.05; done
      # A fresh proxy, so that every extent is cold.
      SSL_CERT_FILE="$work/ca.pem" "$BIN" run-foreground --state-dir "$work/state-shared" \
        --snapshot-interval-s 0 >/dev/null 2>&1 &
      for _ in $(seq 100); do [ -s "$work/state-shared/quarry-lane-relay.port" ] && break; sleep 0.05; done
      SHARED_PORT=$(cat "$work/state-shared/quarry-lane-relay.port")
      read -r s3 took < <(python3 bench/shared_fetch.py "$SHARED_PORT" \
        "https://127.0.0.1:$RELAY/obj16m" 64 16 1048576)
      # The anchor: the 16 extents fetched straight from the same upstream, all at once.
      all16=$(python3 - "$work/ca.pem" "https://127.0.0.1:$RELAY/obj16m" <<'PY'
import subprocess, sys, time
ca, url = sys.argv[1:]
t0 = time.monotonic()
ps = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--cacert", ca, "-H",
                        f"range: bytes={k << 20}-{((k + 1) << 20) - 1}", url]) for k in range(16)]
for p in ps:
    p.wait()
print(f"{time.monotonic() - t0:.4f}")
PY
)
      report "64 reads, 16 cold extents (s)" "$took" "$all16" "s"
      printf '%-34s %s (one per extent: 16)\n' "S3 requests for them" "$s3"
      ;;
    whole)
      RELAY_W=$(free_port)
      python3 bench/delay_relay.py "$RELAY_W" "$NGX_TLS" "$WHOLE_DELAY_MS" &
      for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$RELAY_W") 2>/dev/null && break; sleep 0.05; done
      OBJ64="https://127.0.0.1:$RELAY_W/obj64m"
      SSL_CERT_FILE="$work/ca.pem" "$BIN" run-foreground --state-dir "$work/state-whole" \
        --snapshot-interval-s 0 --whole-ranges --upstream-chunk-bytes 2097152 >/dev/null 2>&1 &
      WHOLE_PID=$!
      for _ in $(seq 100); do [ -s "$work/state-whole/quarry-lane-relay.port" ] && break; sleep 0.05; done
      WHOLE="http://127.0.0.1:$(cat "$work/state-whole/quarry-lane-relay.port")/"
      # Each side reads once to warm its connection, then the median of three timed reads.
      timed_read() {  # curl arguments -> seconds
        local t
        curl -s -o /dev/null "$@"
        for _ in 1 2 3; do
          t=$(curl -s -o /dev/null -w '%{time_total}\n' "$@")
          echo "$t"
        done | sort -n | sed -n 2p
      }
      whole_s=$(timed_read -H "x-upstream-url: $OBJ64" -H "range: bytes=0-" "$WHOLE")
      # S3 requests per whole read: the four reads above, counted by the proxy.
      whole_requests=$(curl -s "${WHOLE}stats" | python3 -c \
        'import json, sys; print(json.load(sys.stdin)["upstream_requests_total"] / 4)')
      direct_s=$(timed_read --cacert "$work/ca.pem" -H "range: bytes=0-" "$OBJ64")
      # The default way: a reader asks again from where the short answer stopped, on one
      # keep-alive connection, until it has the whole object.
      chunked_s=$(python3 - "$PORT" "$OBJ64" <<'PY'
import http.client, sys, time
port, url = int(sys.argv[1]), sys.argv[2]
c = http.client.HTTPConnection("127.0.0.1", port)
t0 = time.monotonic()
pos, total = 0, None
while total is None or pos < total:
    c.request("GET", "/", headers={"x-upstream-url": url, "range": f"bytes={pos}-"})
    r = c.getresponse()
    body = r.read()
    total = int(r.getheader("content-range").rsplit("/", 1)[1])
    pos += len(body)
print(f"{time.monotonic() - t0:.4f}")
PY
)
      printf '%-34s %s ms added to every answer\n' "upstream latency" "$WHOLE_DELAY_MS"
      report "64 MiB bytes=0- whole ranges (s)" "$whole_s" "$direct_s" "s"
      printf '%-34s %s (direct: 1)\n' "S3 requests per whole read" "$whole_requests"
      report "64 MiB the default way (s)" "$chunked_s" "$direct_s" "s"
      printf '%-34s %s MiB\n' "whole ranges: proxy peak RSS" \
        "$(awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$WHOLE_PID/status")"
      kill "$WHOLE_PID"
      ;;
    runs)
      if ! "$BIN" run-foreground --help 2>&1 | grep -q -- --sequential-streams; then
        printf '%-34s not available in this binary\n' "runs"
        continue
      fi
      RELAY_R=$(free_port)
      python3 bench/delay_relay.py "$RELAY_R" "$NGX_TLS_LOG" "$WHOLE_DELAY_MS" &
      for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$RELAY_R") 2>/dev/null && break; sleep 0.05; done
      OBJ64R="https://127.0.0.1:$RELAY_R/obj64m"
      FILE64="$work/html/obj64m"
      start_runs_proxy() {  # state-name flags... -> sets RP_PID, RP_PORT, RP_IDLE (MiB)
        local name=$1; shift
        SSL_CERT_FILE="$work/ca.pem" "$BIN" run-foreground --state-dir "$work/$name" \
          --snapshot-interval-s 0 "$@" >/dev/null 2>&1 &
        RP_PID=$!
        for _ in $(seq 100); do [ -s "$work/$name/quarry-lane-relay.port" ] && break; sleep 0.05; done
        RP_PORT=$(cat "$work/$name/quarry-lane-relay.port")
        RP_IDLE=$(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$RP_PID/status")
      }
      peak_above_idle() {  # -> MiB of peak RSS above the RSS idle
        awk -v idle="$RP_IDLE" '/VmHWM/ {printf "%.1f", $2 / 1024 - idle}' "/proc/$RP_PID/status"
      }
      # Bytes the upstream sent, in 1 MiB chunks, since the log held `lines` lines.
      sent_chunks() {  # lines
        tail -n +"$(($1 + 1))" "$work/tls-sent.log" | awk '{s += $1} END {printf "%.2f", s / 1048576}'
      }
      log_lines() { [ -f "$work/tls-sent.log" ] && wc -l < "$work/tls-sent.log" || echo 0; }
      counted_for() {  # metrics-id -> the S3 requests the proxy on RP_PORT counted for it
        curl -s "http://127.0.0.1:$RP_PORT/s3-request-count/$1" | python3 -c \
          'import json, sys; print(json.load(sys.stdin)["s3_requests_total"])'
      }

      curl -s -o /dev/null --cacert "$work/ca.pem" -H "range: bytes=0-" "$OBJ64R"  # warm
      for _ in 1 2 3; do
        curl -s -o /dev/null -w '%{time_total}\n' --cacert "$work/ca.pem" -H "range: bytes=0-" "$OBJ64R"
      done | sort -n | sed -n 2p > "$work/direct_r"
      direct_r=$(cat "$work/direct_r")

      start_runs_proxy state-runs --sequential-streams
      python3 bench/sequential_reads.py loop "$RP_PORT" "$OBJ64R" "$FILE64" >/dev/null  # warm
      for i in 1 2 3; do
        python3 bench/sequential_reads.py loop "$RP_PORT" "$OBJ64R" "$FILE64" "loop$i"
      done | sort -n | sed -n 2p > "$work/runs_s"
      runs_s=$(cat "$work/runs_s")
      runs_requests=$(counted_for loop2)
      # One chunk and gone: a closed range says the reader would come back, so the run reads
      # ahead at once; the reader never does, and the run ends after 3 s.
      before=$(log_lines)
      python3 bench/sequential_reads.py leave "$RP_PORT" "$OBJ64R" "bytes=0-67108863" 1048576 leave
      sleep 4
      leave_requests=$(counted_for leave)
      leave_chunks=$(sent_chunks "$before")
      kill "$RP_PID"

      # Today's loop, a request per chunk, on the proxy without runs.
      plain_s=$(python3 bench/sequential_reads.py loop "$PORT" "$OBJ64R" "$FILE64")

      # A --whole-ranges reader of bytes=0- that takes one 2 MiB chunk and goes.
      start_runs_proxy state-whole-leave --whole-ranges --upstream-chunk-bytes 2097152
      before=$(log_lines)
      python3 bench/sequential_reads.py leave "$RP_PORT" "$OBJ64R" "bytes=0-" 2097152 wleave
      sleep 1
      wleave_requests=$(counted_for wleave)
      wleave_chunks=$(sent_chunks "$before")
      # 16 whole reads at once on the same proxy.
      readers=()
      for _ in $(seq 16); do
        curl -s -o /dev/null -H "x-upstream-url: $OBJ64R" -H "range: bytes=0-" \
          "http://127.0.0.1:$RP_PORT/" &
        readers+=($!)
      done
      wait "${readers[@]}"
      whole16_rss=$(peak_above_idle)
      kill "$RP_PID"

      # 16 loops at once, on a proxy of their own.
      start_runs_proxy state-runs16 --sequential-streams
      many_s=$(python3 bench/sequential_reads.py many 16 "$RP_PORT" "$OBJ64R" "$FILE64")
      runs16_rss=$(peak_above_idle)
      kill "$RP_PID"

      printf '%-34s %s ms added to every answer\n' "upstream latency" "$WHOLE_DELAY_MS"
      report "64 MiB reader loop, runs (s)" "$runs_s" "$direct_r" "s"
      printf '%-34s %s (direct: 1)\n' "S3 requests per loop, runs" "$runs_requests"
      report "64 MiB reader loop, no runs (s)" "$plain_s" "$direct_r" "s"
      printf '%-34s %s S3 requests, %s MiB sent by the upstream\n' "one chunk and gone, run" \
        "$leave_requests" "$leave_chunks"
      printf '%-34s %s S3 requests, %s MiB sent by the upstream\n' "one chunk and gone, whole" \
        "$wleave_requests" "$wleave_chunks"
      printf '%-34s %s MiB (16 loops in %s s)\n' "peak RSS above idle, 16 loops" "$runs16_rss" "$many_s"
      printf '%-34s %s MiB\n' "peak RSS above idle, 16 whole" "$whole16_rss"
      ;;
    slow|stall)
      QLR_BINARY="$BIN" bench/slow_upstream.sh "$section"
      ;;
    start)
      # Time from exec to the port file (proxy) and to the pid file (nginx), and from exec to the
      # first answer to GET /healthz (the file "healthz" for nginx): the median of 21 starts of
      # each, taken in turn (proxy, nginx, proxy, ...) so that a drift of the machine's speed
      # weighs on both alike; each polled every 0.2 ms.
      read -r proxy_file proxy_first nginx_file nginx_first < <(python3 - "$BIN" "$work" <<'PY'
import os, signal, socket, subprocess, sys, tempfile, time
binary, work = sys.argv[1:]
def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
            c.sendall(b"GET /healthz HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")
            return c.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False
def start(kind):  # -> (exec to file, exec to first answer), in us
    d = tempfile.mkdtemp(dir=work)
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    if kind == "proxy":
        target = os.path.join(d, "quarry-lane-relay.port")
        argv = [binary, "run-foreground", "--state-dir", d, "--snapshot-interval-s", "0"]
    else:
        target = os.path.join(d, "nginx.pid")
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(f"worker_processes 1; pid {target}; error_log {d}/err.log; events {{}}\n"
                    f"http {{ access_log off; client_body_temp_path {d}; "
                    f"server {{ listen 127.0.0.1:{port}; root {work}/html; }} }}\n")
        argv = ["nginx", "-c", os.path.join(d, "nginx.conf")]
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not (os.path.exists(target) and os.path.getsize(target) > 0):
        time.sleep(0.0002)
    file_us = (time.monotonic() - t0) * 1e6
    if kind == "proxy":
        port = int(open(target).read())
    while not answers(port):
        time.sleep(0.0002)
    first_us = (time.monotonic() - t0) * 1e6
    time.sleep(0.2)  # let it settle: a stop signal during start-up may be lost or fatal
    if kind == "proxy":
        p.send_signal(signal.SIGTERM)
    else:
        master = int(open(target).read())
        os.kill(master, signal.SIGTERM)
        while os.path.exists(target):  # nginx removes its pid file as it exits
            time.sleep(0.001)
    p.wait()
    return file_us, first_us
runs = {"proxy": [], "nginx": []}
for _ in range(21):
    for kind in runs:
        runs[kind].append(start(kind))
def median(values):
    return sorted(values)[len(values) // 2]
print(" ".join(f"{median([r[i] for r in runs[kind]]):.0f}" for kind in runs for i in (0, 1)))
PY
      )
      report "start: exec to port/pid file (us)" "$proxy_file" "$nginx_file" "us"
      report "start: exec to first answer (us)" "$proxy_first" "$nginx_first" "us"
      ;;
  esac
done
