#!/usr/bin/env bash
# The L2 tier on a sick mount and under a size bound, end to end on 127.0.0.1 against a TLS
# upstream (nginx with a test CA). Figures are ratios against anchors measured in the same run.
#
#   hung   - reads of fresh head extents (each misses memory, looks the L2 directory up, fetches
#            from S3 and stores) through a proxy whose L2 mount hangs (every open for reading under
#            it blocks, by the test library tests/support/hang_open_preload.cpp), against the same
#            reads through a proxy on a healthy directory: p50 before the tier is marked down, p50
#            after, and the added latency per read after, against reads through a proxy without an
#            L2 tier (what a read of a tier that is down should cost). Then the mount comes back: the time from
#            then until an entry is served from the directory again, against the probe interval.
#   bound  - 1 GiB of 256 KiB entries written through a proxy started with --l2cache-max-bytes
#            64 MiB: the largest size the directory reached (sampled every 50 ms) and its final
#            size against the bound; and the p50/p99 of L2 hits (memory tier of capacity 0) read
#            while another client writes entries, with the bound (the sweeps run) against without.
#   sim    - the hit-ratio simulation (bench/cache/l2_sweep_sim) at a few skews and read rates.
#
#   bench/l2_health.sh [sections...]     default: hung bound sim
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

SECTIONS=${*:-hung bound sim}
BIN=${QLR_BINARY:-build/release/src/quarry_lane_relay}
PRELOAD=${QLR_HANG_OPEN_PRELOAD:-build/release/tests/libqlr_hang_open_preload.so}
SIM=${SIM:-build/release/bench/cache/l2_sweep_sim}
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


# --- Test CA, and nginx as the TLS upstream serving a 16 MiB object.
make_test_ca "$work"
mkdir -p "$work/html"
head -c $((16 << 20)) /dev/urandom > "$work/html/obj"
NGX_TLS=$(free_port)
start_nginx "$work" 1 "
  server {
    listen 127.0.0.1:$NGX_TLS ssl;
    ssl_certificate $work/leaf.pem; ssl_certificate_key $work/leaf.key;
    root $work/html;
  }"
export UPSTREAM="https://127.0.0.1:$NGX_TLS/obj"

# Starts a proxy with a state directory of its own: start_proxy NAME [env...] -- [options...].
# Prints its base URL; its stderr goes to $work/NAME.err.
start_proxy() {
  local name=$1; shift
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  env SSL_CERT_FILE="$work/ca.pem" "${envs[@]}" "$BIN" run-foreground \
    --state-dir "$work/state-$name" --snapshot-interval-s 0 "$@" >/dev/null 2>"$work/$name.err" &
  for _ in $(seq 200); do [ -s "$work/state-$name/quarry-lane-relay.port" ] && break; sleep 0.05; done
  echo "http://127.0.0.1:$(cat "$work/state-$name/quarry-lane-relay.port")/"
}

# The measuring client: python3 with keep-alive connections.
cat > "$work/client.py" <<'PY'
import http.client, json, os, statistics, sys, threading, time, urllib.parse

UP = os.environ["UPSTREAM"]

class Proxy:
    def __init__(self, url):
        u = urllib.parse.urlparse(url)
        self.host, self.port = u.hostname, u.port
        self.conn = http.client.HTTPConnection(self.host, self.port)
    def get(self, headers, path="/"):
        for attempt in range(2):
            try:
                self.conn.request("GET", path, headers=headers)
                r = self.conn.getresponse()
                body = r.read()
                return r.status, body
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = http.client.HTTPConnection(self.host, self.port)
        raise RuntimeError("request failed")
    def read(self, key, rng="bytes=0-99"):
        t = time.perf_counter()
        status, body = self.get({"x-upstream-url": UP, "range": rng, "x-l2-cache-range": key})
        if status != 206:
            raise RuntimeError(f"status {status}")
        return time.perf_counter() - t
    def stats(self):
        return json.loads(self.get({}, "/stats")[1])

def p(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]
PY

for section in $SECTIONS; do
  case $section in
    hung)
      HEALTHY=$(start_proxy healthy -- --l2cache-dir "$work/l2-healthy" --range-cache-bytes 0)
      NOL2=$(start_proxy nol2 -- --range-cache-bytes 0)
      mkdir -p "$work/hang-here"
      HUNG=$(start_proxy hung "LD_PRELOAD=$PRELOAD" "QLR_HANG_RELEASE_FILE=$work/release" -- \
        --l2cache-dir "$work/hang-here/l2" --range-cache-bytes 0)
      python3 - "$HEALTHY" "$HUNG" "$work" "$NOL2" <<'PY'
import os, sys, time
sys.path.insert(0, sys.argv[3]); from client import Proxy, p
healthy, hung, work, nol2 = Proxy(sys.argv[1]), Proxy(sys.argv[2]), sys.argv[3], Proxy(sys.argv[4])
N = 100
for i in range(5): healthy.read(f"warm{i}@0-262143"); nol2.read(f"warm{i}@0-262143")
anchor = [healthy.read(f"h{i}@0-262143") for i in range(N)]
plain = [nol2.read(f"n{i}@0-262143") for i in range(N)]
down_line = lambda: " is not answering (" in open(f"{work}/hung.err").read()
up_line = lambda: " answers again;" in open(f"{work}/hung.err").read()
before, i = [], 0
while not down_line():
    before.append(hung.read(f"x{i}@0-262143")); i += 1
t_down = time.monotonic()
# An entry that will be there once the mount answers again: stored now (creating files does
# not hang here), read only after the recovery.
hung.read("planted@0-262143", "bytes=0-")
after = [hung.read(f"y{j}@0-262143") for j in range(N)]
a50, b50, d50 = p(anchor, .5), p(before, .5), p(after, .5)
print(f"hung: healthy p50 {a50*1e3:.1f} ms (anchor); reads before the tier went down: {len(before)}, "
      f"p50 {b50*1e3:.0f} ms = {b50/a50:.0f}x anchor")
n50 = p(plain, .5)
print(f"hung: after down p50 {d50*1e3:.1f} ms = {d50/a50:.2f}x anchor; a proxy without L2 p50 "
      f"{n50*1e3:.1f} ms = {n50/a50:.2f}x anchor; added latency per read against it "
      f"{(d50-n50)*1e3:+.2f} ms (goal <= 5 ms), p99 {p(after,.99)/p(plain,.99):.2f}x its p99")
open(f"{work}/release", "w").close()
t_release = time.monotonic()
s0 = hung.stats()["l2cache_hits_total"]
while True:
    hung.read("planted@0-262143", "bytes=0-")
    if hung.stats()["l2cache_hits_total"] > s0:
        break
    time.sleep(0.02)
t_hit = time.monotonic() - t_release
# The probe interval in effect at the release: 1 s after going down, then doubling up to 30 s.
elapsed, interval, at = t_release - t_down, 1.0, 1.0
while at < elapsed:
    interval = min(interval * 2, 30.0); at += interval
print(f"hung: mount back after {elapsed:.1f} s down; first L2 hit {t_hit:.2f} s later, "
      f"probe interval then {interval:.0f} s: {t_hit/interval:.2f} of one interval "
      f"(up line: {up_line()})")
PY
      ;;
    bound)
      BOUND=$((64 << 20))
      BOUNDED=$(start_proxy bounded -- --l2cache-dir "$work/l2-bounded" --l2cache-max-bytes "$BOUND" \
        --range-cache-bytes 0)
      python3 - "$BOUNDED" "$work/l2-bounded" "$BOUND" "$work" <<'PY'
import os, sys, threading, time
sys.path.insert(0, sys.argv[4]); from client import Proxy, p
proxy, root, bound = Proxy(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def dir_bytes():
    total = 0
    for d, _, files in os.walk(root):
        for f in files:
            if len(f) == 64:
                try: total += os.stat(os.path.join(d, f)).st_size
                except FileNotFoundError: pass
    return total
peak, done = [0], [False]
def sample():
    while not done[0]:
        peak[0] = max(peak[0], dir_bytes()); time.sleep(0.05)
th = threading.Thread(target=sample); th.start()
t = time.monotonic()
n = 4096  # 4096 x 256 KiB = 1 GiB of entries
writers = 4
def write(w):
    c = Proxy(sys.argv[1])
    for i in range(w, n, writers):
        c.read(f"w{i}@0-262143", "bytes=0-")
ts = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
[x.start() for x in ts]; [x.join() for x in ts]
elapsed = time.monotonic() - t
while proxy.stats()["l2cache_stores_ok_total"] + proxy.stats()["l2cache_stores_failed_total"] < n:
    time.sleep(0.05)
time.sleep(1.0)
done[0] = True; th.join()
final = dir_bytes()
s = proxy.stats()
print(f"bound: wrote {n} entries (1 GiB) in {elapsed:.1f} s; stores ok {s['l2cache_stores_ok_total']}, "
      f"failed {s['l2cache_stores_failed_total']}")
print(f"bound: peak directory size {peak[0]/bound:.3f} of the bound, final {final/bound:.3f}")
PY
      # Hit latency with and without sweeps: an L2 hit read over and over (memory tier of
      # capacity 0) while another client writes fresh entries.
      NOBOUND=$(start_proxy nobound -- --l2cache-dir "$work/l2-nobound" --range-cache-bytes 0)
      BOUNDED2=$(start_proxy bounded2 -- --l2cache-dir "$work/l2-bounded2" \
        --l2cache-max-bytes "$BOUND" --range-cache-bytes 0)
      python3 - "$NOBOUND" "$BOUNDED2" "$work" <<'PY'
import sys, threading, time
sys.path.insert(0, sys.argv[3]); from client import Proxy, p
def run(url, tag):
    reader = Proxy(url)
    reader.read(f"hot{tag}@0-262143", "bytes=0-")
    time.sleep(0.3)  # the store of the hot entry
    stop = [False]
    def write():
        c = Proxy(url); i = 0
        while not stop[0]:
            c.read(f"{tag}{i}@0-262143", "bytes=0-"); i += 1
    w = threading.Thread(target=write); w.start()
    h0 = reader.stats()["l2cache_hits_total"]
    lat = [reader.read(f"hot{tag}@0-262143", "bytes=0-262143") for _ in range(500)]
    hits = reader.stats()["l2cache_hits_total"] - h0
    stop[0] = True; w.join()
    return lat, hits
# Rounds alternate between the two proxies, so that the machine's other load falls on both.
a, b, ha, hb = [], [], 0, 0
for r in range(4):
    la, x = run(sys.argv[1], f"a{r}_"); a += la; ha += x
    lb, y = run(sys.argv[2], f"b{r}_"); b += lb; hb += y
print(f"bound: L2 hit of 256 KiB while another client writes (4 alternating rounds of 500): without "
      f"bound p50 {p(a,.5)*1e3:.2f} ms p99 {p(a,.99)*1e3:.2f} ms ({ha}/2000 L2 hits); with bound "
      f"(sweeping) p50 {p(b,.5)/p(a,.5):.2f}x, p99 {p(b,.99)/p(a,.99):.2f}x ({hb}/2000 L2 hits)")
PY
      ;;
    sim)
      for args in "1.0 100" "0.8 1" "1.0 1" "1.2 1"; do
        "$SIM" 200000 $args | awk -v a="$args" 'NR==1{h=$0} /ratio swept/{print "sim: " h " -> " $0}'
      done
      ;;
    *) echo "unknown section $section" >&2; exit 2 ;;
  esac
done
