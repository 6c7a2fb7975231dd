#!/usr/bin/env bash
# End-to-end throughput of the proxy against nginx serving the same bytes, measured in the same
# run with the same clients and concurrency: wrk for HTTP/1.1 keep-alive, h2load for h2c.
# Prints requests per second for both and the ratio proxy / nginx.
#
#   bench/run.sh [seconds]        (default 5 s per measurement)
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_RUN=${1:-5}
BIN=${QLR_BINARY:-build/release/src/quarry_lane_relay}
CONNS=${CONNS:-32}
H2_STREAMS=${H2_STREAMS:-10}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- nginx anchor: the same body from a static file, HTTP/1.1 on one port and h2c on another.
mkdir -p "$work/html"
printf ok > "$work/html/healthz"
NGX_H1=$(free_port); NGX_H2=$(free_port)
cat > "$work/nginx.conf" <<NGX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  keepalive_requests 1000000;
  default_type text/plain;
  server { listen 127.0.0.1:$NGX_H1; root $work/html; }
  server { listen 127.0.0.1:$NGX_H2 http2; root $work/html; }
}
NGX
nginx -c "$work/nginx.conf"

# --- the proxy
"$BIN" run-foreground --state-dir "$work/state" --snapshot-interval-s 3600 >/dev/null 2>&1 &
for _ in $(seq 100); do [ -s "$work/state/quarry-lane-relay.port" ] && break; sleep 0.05; done
PORT=$(cat "$work/state/quarry-lane-relay.port")

wrk_rps() { wrk -t1 -c"$CONNS" -d"${SECONDS_PER_RUN}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
h2_rps() {
  h2load -c"$CONNS" -m"$H2_STREAMS" -D"$SECONDS_PER_RUN" "$1" 2>/dev/null |
    awk '/^finished in/ {gsub(",", "", $4); print $4}'
}
ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }

report() {  # name proxy_rps nginx_rps
  printf '%-28s proxy %10s req/s   nginx %10s req/s   ratio %s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"
}

p=$(wrk_rps "http://127.0.0.1:$PORT/healthz"); n=$(wrk_rps "http://127.0.0.1:$NGX_H1/healthz")
report "healthz HTTP/1.1 (wrk)" "$p" "$n"
p=$(h2_rps "http://127.0.0.1:$PORT/healthz"); n=$(h2_rps "http://127.0.0.1:$NGX_H2/healthz")
report "healthz h2c (h2load)" "$p" "$n"
