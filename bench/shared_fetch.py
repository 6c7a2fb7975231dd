#!/usr/bin/env python3
"""Cold head extents read by many clients at once, through an upstream with added latency.

    shared_fetch.py PROXY_PORT UPSTREAM_URL CLIENTS EXTENTS EXTENT_BYTES

Starts CLIENTS threads at once; client i reads 4 KiB at a random offset inside extent i % EXTENTS
of UPSTREAM_URL through the proxy, declaring the extent with x-l2-cache-range. Prints
"s3_requests seconds_until_all_answered", the S3 requests taken from the proxy's /stats (before
and after). Exits 1 when a read is not a 206 of the right length.
"""
import http.client
import json
import random
import sys
import threading
import time

port, url, clients, extents, extent_bytes = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])


def stats():
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("GET", "/stats")
    return json.loads(c.getresponse().read())


failures = []
start_gate = threading.Barrier(clients + 1)


def read(i):
    k = i % extents
    first = k * extent_bytes + random.randrange(extent_bytes - 4096)
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.connect()
    start_gate.wait()
    c.request("GET", "/", headers={
        "x-upstream-url": url,
        "x-l2-cache-range": f"obj@{k * extent_bytes}-{(k + 1) * extent_bytes - 1}",
        "range": f"bytes={first}-{first + 4095}",
    })
    r = c.getresponse()
    body = r.read()
    if r.status != 206 or len(body) != 4096:
        failures.append((i, r.status, len(body)))


before = stats()["upstream_requests_total"]
threads = [threading.Thread(target=read, args=(i,)) for i in range(clients)]
for t in threads:
    t.start()
start_gate.wait()
t0 = time.monotonic()
for t in threads:
    t.join()
elapsed = time.monotonic() - t0
if failures:
    print(f"shared_fetch: failed reads {failures[:5]}", file=sys.stderr)
    sys.exit(1)
print(stats()["upstream_requests_total"] - before, f"{elapsed:.4f}")
