#!/usr/bin/env python3
"""A wide-area link between a client and an HTTP server, both on loopback, for the benchmarks.

    link_proxy.py --listen PORT --upstream PORT [--rtt-ms 40] [--rate-mbit 100] [--control PORT]

Listens on 127.0.0.1:PORT and forwards every connection to 127.0.0.1:UPSTREAM through a modelled
link:
- every byte from client to server is held for one round-trip time before it is passed on, so
  each request/response exchange costs one RTT (the way back costs nothing more);
- connection set-up costs one RTT too: what the client sends is held as if it could only have
  been sent one RTT after the connection was accepted (the TCP handshake), then one RTT more;
- bytes from server to client pass through ONE token bucket shared by all connections (the
  link's rate; connections with data waiting take turns in small slices, as flows share a
  bottleneck).
Not modelled: TCP slow start and window limits, loss, the rate of the client-to-server direction
(requests are small). --rate-mbit 0 leaves the rate unlimited.

The control port (--control) answers plain HTTP: "GET /stats" gives the counters as JSON
(connections accepted, bytes each way, the settings), "GET /set?rtt_ms=40&rate_mbit=100"
changes the link for what is sent from then on.

One asyncio event loop in one process: the bucket is shared without locks. Pin it with taskset;
bench/link_proxy_check.py checks the delays and the rate and measures the highest rate it
sustains.
"""

import argparse
import asyncio
import collections
import json
import sys
import urllib.parse

# Past this many bytes queued toward the client, the connection stops reading from the server.
DOWN_HIGH = 1 << 20
DOWN_LOW = 256 << 10
# Past this many bytes held toward the server, the connection stops reading from the client.
UP_HIGH = 4 << 20


class Link:
    """The shared part: settings, the token bucket and the counters."""

    def __init__(self, loop, rtt, rate):
        self.loop = loop
        self.ready = collections.deque()  # pipes with bytes queued toward the client
        self.tokens = 0.0
        self.stamp = loop.time()
        self.pump_handle = None
        self.stats = {"connections": 0, "open": 0, "up_bytes": 0, "down_bytes": 0}
        self.configure(rtt, rate)

    def configure(self, rtt, rate):
        self.rtt = max(0.0, rtt)  # seconds
        self.rate = max(0.0, rate)  # bytes per second; 0: unlimited
        # A turn of one connection: about half a millisecond of the link.
        self.quantum = int(min(65536, max(4096, self.rate / 2000))) if self.rate else 1 << 30
        # Tokens saved while idle (or while a timer fired late): two milliseconds of the link.
        self.burst = max(2.0 * self.quantum, self.rate * 0.002)
        self.tokens = min(self.tokens, self.burst)

    def kick(self, pipe):
        if not pipe.in_ready:
            pipe.in_ready = True
            self.ready.append(pipe)
        if self.pump_handle is None:
            self.pump_handle = self.loop.call_soon(self.pump)

    def pump(self):
        self.pump_handle = None
        now = self.loop.time()
        if self.rate:
            self.tokens = min(self.burst, self.tokens + (now - self.stamp) * self.rate)
        self.stamp = now
        ready = self.ready
        while ready and (self.tokens > 0 or not self.rate):
            pipe = ready.popleft()
            pipe.in_ready = False
            sent = pipe.send_down(self.quantum)
            if self.rate:
                self.tokens -= sent
            if pipe.can_send():
                pipe.in_ready = True
                ready.append(pipe)
        if ready:
            # In debt: wait until the bucket holds tokens again.
            self.pump_handle = self.loop.call_later(max(0.0, -self.tokens) / self.rate + 1e-4, self.pump)


class Pipe:
    """One client connection and its connection to the server."""

    def __init__(self, link, upstream):
        self.link, self.upstream = link, upstream
        self.client = self.server = None
        self.up = collections.deque()  # (due time, bytes or None for end of data)
        self.up_bytes = 0
        self.up_handle = None
        self.down = collections.deque()
        self.down_bytes = 0
        self.in_ready = False
        self.client_blocked = False
        self.server_paused = self.client_paused = False
        self.server_done = False
        self.closed = False

    # -- client side --
    def client_made(self, transport):
        self.client = transport
        self.accepted = self.link.loop.time()
        self.link.stats["connections"] += 1
        self.link.stats["open"] += 1
        self.link.loop.create_task(self.connect())

    async def connect(self):
        try:
            await self.link.loop.create_connection(lambda: ServerSide(self), "127.0.0.1", self.upstream)
        except OSError as e:
            print("link_proxy: cannot reach the server: %s" % e, file=sys.stderr)
            self.close()

    def client_data(self, data):
        loop = self.link.loop
        # As if sent once the handshake was done, then one RTT on the way.
        due = max(loop.time(), self.accepted + self.link.rtt) + self.link.rtt
        self.up.append((due, data))
        self.up_bytes += len(data)
        self.link.stats["up_bytes"] += len(data)
        if self.up_bytes > UP_HIGH and not self.client_paused:
            self.client_paused = True
            self.client.pause_reading()
        self.schedule_up()

    def client_eof(self):
        loop = self.link.loop
        self.up.append((max(loop.time(), self.accepted + self.link.rtt) + self.link.rtt, None))
        self.schedule_up()

    def schedule_up(self):
        if self.up_handle is None and self.up and self.server is not None:
            self.up_handle = self.link.loop.call_at(self.up[0][0], self.flush_up)

    def flush_up(self):
        self.up_handle = None
        if self.closed:
            return
        now = self.link.loop.time()
        while self.up and self.up[0][0] <= now + 1e-4:
            _, data = self.up.popleft()
            if data is None:
                if self.server.can_write_eof():
                    self.server.write_eof()
                continue
            self.up_bytes -= len(data)
            self.server.write(data)
        if self.client_paused and self.up_bytes < UP_HIGH // 2:
            self.client_paused = False
            self.client.resume_reading()
        self.schedule_up()

    def client_writable(self, writable):
        self.client_blocked = not writable
        if writable and self.down:
            self.link.kick(self)

    # -- server side --
    def server_made(self, transport):
        if self.closed:
            transport.close()
            return
        self.server = transport
        self.schedule_up()

    def server_data(self, data):
        self.down.append(data)
        self.down_bytes += len(data)
        if self.down_bytes > DOWN_HIGH and not self.server_paused:
            self.server_paused = True
            self.server.pause_reading()
        if not self.client_blocked:
            self.link.kick(self)

    def server_end(self):
        self.server_done = True
        if not self.down:
            self.close()

    # -- toward the client, called by the link --
    def can_send(self):
        return bool(self.down) and not self.client_blocked and not self.closed

    def send_down(self, limit):
        if self.closed:
            self.down.clear()
            return 0
        sent = 0
        while self.down and sent < limit and not self.client_blocked:
            chunk = self.down[0]
            room = limit - sent
            if len(chunk) <= room:
                self.down.popleft()
            else:
                self.down[0] = chunk[room:]
                chunk = chunk[:room]
            sent += len(chunk)
            self.client.write(chunk)
        self.down_bytes -= sent
        self.link.stats["down_bytes"] += sent
        if self.server_paused and self.down_bytes < DOWN_LOW and self.server is not None:
            self.server_paused = False
            self.server.resume_reading()
        if self.server_done and not self.down:
            self.close()
        return sent

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.link.stats["open"] -= 1
        if self.up_handle is not None:
            self.up_handle.cancel()
            self.up_handle = None
        for t in (self.client, self.server):
            if t is not None:
                t.close()  # what is buffered is still written


class ClientSide(asyncio.Protocol):
    def __init__(self, link, upstream):
        self.pipe = Pipe(link, upstream)

    def connection_made(self, transport):
        transport.get_extra_info("socket").setsockopt(6, 1, 1)  # TCP_NODELAY
        self.pipe.client_made(transport)

    def data_received(self, data):
        self.pipe.client_data(data)

    def eof_received(self):
        self.pipe.client_eof()
        return True

    def pause_writing(self):
        self.pipe.client_writable(False)

    def resume_writing(self):
        self.pipe.client_writable(True)

    def connection_lost(self, exc):
        # The client is gone: nobody reads what is still on its way.
        self.pipe.down.clear()
        self.pipe.close()


class ServerSide(asyncio.Protocol):
    def __init__(self, pipe):
        self.pipe = pipe

    def connection_made(self, transport):
        transport.get_extra_info("socket").setsockopt(6, 1, 1)
        self.pipe.server_made(transport)

    def data_received(self, data):
        self.pipe.server_data(data)

    def eof_received(self):
        self.pipe.server_end()
        return False

    def connection_lost(self, exc):
        self.pipe.server_end()


async def control(link, reader, writer):
    try:
        line = (await reader.readline()).decode("latin-1")
        while (await reader.readline()) not in (b"\r\n", b"\n", b""):
            pass
        parts = line.split()
        target = urllib.parse.urlsplit(parts[1] if len(parts) > 1 else "/")
        status, body = "200 OK", None
        if target.path == "/set":
            query = urllib.parse.parse_qs(target.query)
            rtt = float(query["rtt_ms"][0]) / 1000 if "rtt_ms" in query else link.rtt
            rate = float(query["rate_mbit"][0]) * 1e6 / 8 if "rate_mbit" in query else link.rate
            link.configure(rtt, rate)
        elif target.path != "/stats":
            status, body = "404 Not Found", {"error": "GET /stats or /set?rtt_ms=&rate_mbit="}
        if body is None:
            body = dict(link.stats, rtt_ms=link.rtt * 1000, rate_mbit=link.rate * 8 / 1e6)
        data = json.dumps(body).encode()
        writer.write(b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (
            status.encode(), len(data), data))
        await writer.drain()
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--listen", type=int, required=True, help="port on 127.0.0.1 for the clients")
    parser.add_argument("--upstream", type=int, required=True, help="port of the server on 127.0.0.1")
    parser.add_argument("--rtt-ms", type=float, default=40.0)
    parser.add_argument("--rate-mbit", type=float, default=100.0, help="link rate toward the client; 0: unlimited")
    parser.add_argument("--control", type=int, help="port on 127.0.0.1 for /stats and /set")
    args = parser.parse_args()
    loop = asyncio.get_running_loop()
    link = Link(loop, args.rtt_ms / 1000, args.rate_mbit * 1e6 / 8)
    server = await loop.create_server(lambda: ClientSide(link, args.upstream), "127.0.0.1", args.listen, backlog=1024)
    if args.control:
        await asyncio.start_server(lambda r, w: control(link, r, w), "127.0.0.1", args.control)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
