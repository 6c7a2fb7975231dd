#!/usr/bin/env python3
"""The measuring client of slow_upstream.sh, for the object slow_upstream.py serves.

    slow_reads.py reads --upstream URL --size BYTES --reads N [--proxy-port P --metrics-id ID]
                        [--cacert CA] [--control-port C] [--read-bytes B]
    slow_reads.py verify OFFSET FILE

`reads`: N reads of B bytes (64 KiB) at distinct offsets, one after the other on one keep-alive
connection, either through the proxy (with --proxy-port: plain HTTP, x-upstream-url, a metrics id)
or straight from the upstream over TLS. Read k starts 1000 bytes into slot k // chunks of chunk
k % chunks, the object cut into 1 MiB chunks and each chunk into 64 KiB slots, so that no read
crosses a chunk's end and no two start at the same offset. One read of the object's last byte
opens the connections first and is not timed. Every answer must be a 206 with the content-range
asked for and the object's bytes, or the script exits 1 without a figure. Prints
"p50_ms p99_ms mean_ms max_ms upstream_requests proxy_requests" for the timed reads: the requests the
upstream counted (from its control port, "-" without one) and the S3 requests the proxy counted
against the metrics id ("-" straight).

`verify`: exits 0 when FILE holds the object's bytes from OFFSET on (an empty file passes).
"""
import argparse
import http.client
import json
import os
import ssl
import sys
import time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ beside the benchmark scripts
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from slow_upstream import BLOCK, pattern  # noqa: E402

CHUNK = 1 << 20
SLOT_SKEW = 1000  # reads start off block boundaries, so a shifted answer cannot look right


def byte_at(o):
    return (o * 131 + o // BLOCK) & 0xFF


def get(conn, path, headers):
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    return r, r.read()


def upstream_count(port):
    if not port:
        return None
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    _, body = get(c, "/count", {})
    c.close()
    return int(body.split()[0])


def proxy_count(port, metrics_id):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    r, body = get(c, f"/s3-request-count/{metrics_id}", {})
    c.close()
    if r.status != 200:
        raise SystemExit(f"slow_reads: /s3-request-count answered {r.status}")
    return json.loads(body)["s3_requests_total"]


def reads(a):
    up = urllib.parse.urlparse(a.upstream)
    chunks = a.size // CHUNK
    slots = (CHUNK - SLOT_SKEW) // a.read_bytes
    if a.reads > chunks * slots:
        raise SystemExit(f"slow_reads: {a.reads} reads do not fit a {a.size}-byte object")
    obj = pattern(a.size)
    if a.proxy_port:
        conn = http.client.HTTPConnection("127.0.0.1", a.proxy_port, timeout=60)
        path = "/"
        base = {"x-upstream-url": a.upstream, "x-clipreader-metrics-id": a.metrics_id}
    else:
        tls = ssl.create_default_context(cafile=a.cacert)
        conn = http.client.HTTPSConnection(up.hostname, up.port, timeout=60, context=tls)
        path = up.path
        base = {}

    def read(first, last):
        h = dict(base, range=f"bytes={first}-{last}")
        t0 = time.perf_counter()
        r, body = get(conn, path, h)
        took = time.perf_counter() - t0
        want = f"bytes {first}-{last}/{a.size}"
        if r.status != 206 or r.getheader("content-range") != want or body != obj[first:last + 1]:
            print(f"slow_reads: bytes={first}-{last} answered {r.status} "
                  f"content-range {r.getheader('content-range')!r}, {len(body)} bytes "
                  f"({'right' if body == obj[first:first + len(body)] else 'wrong'} bytes)",
                  file=sys.stderr)
            sys.exit(1)
        return took

    read(a.size - 1, a.size - 1)
    up_before = upstream_count(a.control_port)
    px_before = proxy_count(a.proxy_port, a.metrics_id) if a.proxy_port else None
    times = []
    for k in range(a.reads):
        first = (k % chunks) * CHUNK + (k // chunks) * a.read_bytes + SLOT_SKEW
        times.append(read(first, first + a.read_bytes - 1))
    up_after = upstream_count(a.control_port)
    px_after = proxy_count(a.proxy_port, a.metrics_id) if a.proxy_port else None
    times.sort()
    at = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000  # noqa: E731
    ups = "-" if up_before is None else up_after - up_before
    pxs = "-" if px_before is None else px_after - px_before
    mean = sum(times) / len(times) * 1000
    print(f"{at(0.5):.2f} {at(0.99):.2f} {mean:.2f} {times[-1] * 1000:.2f} {ups} {pxs}")


def verify(a):
    data = open(a.file, "rb").read()
    bad = next((i for i, b in enumerate(data) if b != byte_at(a.offset + i)), None)
    if bad is not None:
        print(f"slow_reads: byte {a.offset + bad} is wrong", file=sys.stderr)
        sys.exit(1)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("reads")
    r.add_argument("--upstream", required=True)
    r.add_argument("--size", type=int, required=True)
    r.add_argument("--reads", type=int, default=400)
    r.add_argument("--read-bytes", type=int, default=65536)
    r.add_argument("--proxy-port", type=int)
    r.add_argument("--metrics-id", default="bench-slow")
    r.add_argument("--cacert")
    r.add_argument("--control-port", type=int)
    v = sub.add_parser("verify")
    v.add_argument("offset", type=int)
    v.add_argument("file")
    a = p.parse_args()
    reads(a) if a.cmd == "reads" else verify(a)


if __name__ == "__main__":
    main()
