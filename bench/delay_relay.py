#!/usr/bin/env python3
"""A TCP relay that adds latency to what the upstream sends: delay_relay.py LISTEN TARGET MS.

Every piece the target sends reaches the client MS milliseconds after it arrived here, in order
(a latency, not a rate limit). Used to give a local TLS upstream the round trip of a remote one.
"""
import asyncio
import sys

listen_port, target_port, delay = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) / 1000


async def pipe(reader, writer, latency):
    queue = asyncio.Queue()

    async def receive():
        while data := await reader.read(65536):
            await queue.put((asyncio.get_running_loop().time() + latency, data))
        await queue.put((0, b""))

    async def send():
        while True:
            due, data = await queue.get()
            if not data:
                break
            wait = due - asyncio.get_running_loop().time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        writer.close()

    await asyncio.gather(receive(), send(), return_exceptions=True)


async def handle(client_reader, client_writer):
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, up_writer, 0), pipe(up_reader, client_writer, delay),
                         return_exceptions=True)


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


asyncio.run(main())
