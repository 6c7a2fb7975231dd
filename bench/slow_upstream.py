#!/usr/bin/env python3
"""A TLS object server with a latency model, or one that stalls: the upstream of slow_upstream.sh.

    slow_upstream.py --port P --cert PEM --key KEY --size BYTES [options]

Serves one generated object at /obj over HTTP/1.1 with keep-alive (ALPN http/1.1): a GET with
`range: bytes=A-B` (or `A-`, or `-N`) gets a 206 with `content-range: bytes A-B/SIZE` and a
content-length, a GET without a range the whole object as a 200, a range past the end a 416. The
byte at offset o is (o * 131 + o // 65536) & 0xFF, the pattern of the front end's tests: it differs
between neighbouring 64 KiB blocks, so an answer from the wrong offset shows.

Latency (the default mode, `--stall none`): each answer's head waits --wait-ms, or --slow-ms for a
fraction --slow-fraction of the requests, drawn in arrival order from a generator seeded with
--seed, so that two runs against fresh servers with the same seed see the same sequence.

Stalls (`--stall`):
  silent   reads each request and never answers it; the connection stays open;
  partial  sends the head and the first 100 KiB of the body (half of a body shorter than twice
           that, so that every read meets the stall), then nothing; the connection stays open;
  mute     accepts TCP connections and never sends a byte, so a TLS handshake never completes.

Counts the requests it received (and the connections it accepted) and prints them on stderr when
it is stopped (SIGTERM or SIGINT). `--control-port` adds a plain-HTTP listener answering
GET /count with "requests connections\n", neither delayed nor counted, in every mode (mute too).
"""
import argparse
import asyncio
import os
import random
import signal
import ssl
import sys

BLOCK = 65536
PARTIAL_BYTES = 100 * 1024


def pattern(size):
    """The object's bytes: block k of 64 KiB is the block-0 bytes plus k (mod 256), byte by byte."""
    base = bytes((o * 131) & 0xFF for o in range(BLOCK))
    shifted = [base.translate(bytes((b + k) & 0xFF for b in range(256))) for k in range(256)]
    blocks = (size + BLOCK - 1) // BLOCK
    return b"".join(shifted[k & 0xFF] for k in range(blocks))[:size]


def parse_range(value, size):
    """(first, last) of a single `bytes=` range, None when absent or not one range, "416" when
    it is past the object's end."""
    if value is None:
        return None
    value = value.strip()
    if not value.startswith("bytes=") or "," in value:
        return None
    first, _, last = value[6:].partition("-")
    try:
        if first == "":
            n = int(last)
            return (max(0, size - n), size - 1) if n > 0 else "416"
        a = int(first)
        b = int(last) if last else size - 1
    except ValueError:
        return None
    if a >= size or b < a:
        return "416"
    return a, min(b, size - 1)


class Upstream:
    def __init__(self, args):
        self.args = args
        self.body = pattern(args.size) if args.stall != "mute" else b""
        self.rng = random.Random(args.seed)
        self.requests = 0
        self.connections = 0

    def delay(self):
        """The wait before the next answer's head, drawn in arrival order."""
        slow = self.rng.random() < self.args.slow_fraction
        return (self.args.slow_ms if slow else self.args.wait_ms) / 1000

    async def read_head(self, reader):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError,
                ssl.SSLError):
            return None
        lines = head.decode("latin-1").split("\r\n")
        words = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        return words[0], words[1] if len(words) > 1 else "/", headers

    async def hold(self, reader):
        """Keeps a stalled connection open, reading (and dropping) whatever comes, until the peer
        closes it."""
        try:
            while await reader.read(65536):
                pass
        except (ConnectionError, ssl.SSLError):
            pass

    def answer(self, method, target, headers):
        """Status, fields, body and content-length of the answer to one request."""
        if target.split("?")[0] != "/obj":
            return "404 Not Found", [], b"not found\n", 10
        size = len(self.body)
        r = parse_range(headers.get("range"), size)
        if r == "416":
            return "416 Range Not Satisfiable", [("content-range", f"bytes */{size}")], b"", 0
        if r is None:
            first, last, status, extra = 0, size - 1, "200 OK", []
        else:
            first, last = r
            status, extra = "206 Partial Content", [("content-range", f"bytes {first}-{last}/{size}")]
        body = self.body[first:last + 1] if method != "HEAD" else b""
        return status, extra + [("content-type", "application/octet-stream"),
                                ("accept-ranges", "bytes")], body, last - first + 1

    async def serve(self, reader, writer):
        self.connections += 1
        try:
            if self.args.stall == "mute":
                await self.hold(reader)
                return
            while True:
                request = await self.read_head(reader)
                if request is None:
                    return
                self.requests += 1
                method, target, headers = request
                if self.args.stall == "silent":
                    await self.hold(reader)
                    return
                status, fields, body, content_length = self.answer(method, target, headers)
                close = headers.get("connection", "").lower() == "close"
                head = f"HTTP/1.1 {status}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields)
                head += f"content-length: {content_length}\r\n"
                head += "connection: close\r\n\r\n" if close else "\r\n"
                if self.args.stall == "partial":
                    cut = min(PARTIAL_BYTES, len(body) // 2)
                    writer.write(head.encode() + body[:cut])
                    await writer.drain()
                    await self.hold(reader)
                    return
                await asyncio.sleep(self.delay())
                writer.write(head.encode() + body)
                await writer.drain()
                if close:
                    return
        except (ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def control(self, reader, writer):
        try:
            while await reader.readuntil(b"\r\n\r\n"):
                text = f"{self.requests} {self.connections}\n".encode()
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n"
                             b"content-length: %d\r\n\r\n%s" % (len(text), text))
                await writer.drain()
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            pass
        finally:
            writer.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--size", type=int, default=4 << 20)
    p.add_argument("--wait-ms", type=float, default=0)
    p.add_argument("--slow-ms", type=float, default=0)
    p.add_argument("--slow-fraction", type=float, default=0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--stall", choices=["none", "silent", "partial", "mute"], default="none")
    p.add_argument("--control-port", type=int)
    args = p.parse_args()

    up = Upstream(args)
    tls = None
    if args.stall != "mute":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
        tls.set_alpn_protocols(["http/1.1"])
    servers = [await asyncio.start_server(up.serve, "127.0.0.1", args.port, ssl=tls, backlog=256)]
    if args.control_port:
        servers.append(await asyncio.start_server(up.control, "127.0.0.1", args.control_port))

    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, done.set)
    await done.wait()
    print(f"slow_upstream: {up.requests} requests, {up.connections} connections", file=sys.stderr,
          flush=True)
    # Stalled connections are held by tasks that would otherwise wait for their peers: leave at
    # once, and let the kernel close them.
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
