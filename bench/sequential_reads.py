#!/usr/bin/env python3
"""Readers that go through one object from start to end, for the `runs` section of run.sh.

  sequential_reads.py loop PORT URL FILE [ID]      one reader's loop, timed: prints seconds
  sequential_reads.py many N PORT URL FILE         N such loops at once: prints seconds
  sequential_reads.py leave PORT URL RANGE TAKE ID one read of RANGE that takes TAKE bytes of the
                                                   answer and closes its connection

A loop asks `bytes=pos-`, takes the 206 the proxy gives (one chunk) and goes on from its end, on one
keep-alive connection, until it has the whole object; the bytes it got must be FILE's, or it stops
with an error and no figure.
"""
import hashlib
import http.client
import socket
import sys
import threading
import time


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def loop(port, url, want_digest, metrics_id=None):
    c = http.client.HTTPConnection("127.0.0.1", port)
    digest = hashlib.sha256()
    pos, total = 0, None
    while total is None or pos < total:
        headers = {"x-upstream-url": url, "range": f"bytes={pos}-"}
        if metrics_id:
            headers["x-clipreader-metrics-id"] = metrics_id
        c.request("GET", "/", headers=headers)
        r = c.getresponse()
        body = r.read()
        if r.status != 206:
            raise SystemExit(f"status {r.status} at {pos}")
        first = int(r.getheader("content-range").split()[1].split("-")[0])
        if first != pos or not body:
            raise SystemExit(f"answer for {pos} starts at {first} ({len(body)} bytes)")
        total = int(r.getheader("content-range").rsplit("/", 1)[1])
        digest.update(body)
        pos += len(body)
    c.close()
    if digest.hexdigest() != want_digest:
        raise SystemExit("the bytes read are not the object's")


def main():
    mode = sys.argv[1]
    if mode == "loop":
        port, url, path = int(sys.argv[2]), sys.argv[3], sys.argv[4]
        metrics_id = sys.argv[5] if len(sys.argv) > 5 else None
        want = file_digest(path)
        t0 = time.monotonic()
        loop(port, url, want, metrics_id)
        print(f"{time.monotonic() - t0:.4f}")
    elif mode == "many":
        n, port, url, path = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
        want = file_digest(path)
        errors = []

        def one():
            try:
                loop(port, url, want)
            except BaseException as e:  # reported below; a thread must not die silently
                errors.append(e)

        threads = [threading.Thread(target=one) for _ in range(n)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise SystemExit(f"{len(errors)} readers failed: {errors[0]}")
        print(f"{time.monotonic() - t0:.4f}")
    elif mode == "leave":
        port, url, rng, take, metrics_id = (int(sys.argv[2]), sys.argv[3], sys.argv[4],
                                            int(sys.argv[5]), sys.argv[6])
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall((f"GET / HTTP/1.1\r\nhost: 127.0.0.1\r\nx-upstream-url: {url}\r\n"
                   f"range: {rng}\r\nx-clipreader-metrics-id: {metrics_id}\r\n\r\n").encode())
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(65536)
        head, body = got.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 206"):
            raise SystemExit(f"not a 206: {head[:100]!r}")
        while len(body) < take:
            more = s.recv(65536)
            if not more:
                break
            body += more
        s.close()
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
