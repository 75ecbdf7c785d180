#!/usr/bin/env python3
"""Self-check of bench/link_proxy.py against real nginx and curl on loopback (not a CTest: it
measures time).

    bench/link_proxy_check.py            the delays and the rate
    bench/link_proxy_check.py --max-rate [--cpus 12-13] [--rates 0,1000,2000,5000,10000]
                                         the highest rate the proxy sustains pinned to those cores
                                         (no RTT; through the bucket at each rate in Mbit/s, 0: no
                                         limit): one large file, then many small ones over 16
                                         connections

Checks: a request on a new connection takes at least two RTTs (set-up and exchange), the next
one on the same connection at least one; a few MB over parallel connections arrive at the link's
rate within 10%. Exits non-zero when a check fails.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from system_bench import free_port, wait_port  # noqa: E402  (the benchmark's own helpers)


class Servers:
    """nginx serving root, and the proxy in front of it."""

    def __init__(self, root, work, cpus=None):
        self.port, self.proxy_port, self.control_port = free_port(), free_port(), free_port()
        user = "user root root;\n" if os.getuid() == 0 else ""
        temps = "".join("  %s_temp_path %s/%s;\n" % (t, work, t) for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write("daemon off;\nworker_processes 2;\n%spid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
                    "events { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on; tcp_nopush on; tcp_nodelay on;\n"
                    "  keepalive_requests 100000;\n  default_type application/octet-stream;\n%s"
                    "  server { listen 127.0.0.1:%d; root %s; }\n}\n" % (user, work, work, temps, self.port, root))
        nginx = next((p for p in ("/usr/sbin/nginx", "/usr/bin/nginx") if os.path.exists(p)), "nginx")
        self.nginx = subprocess.Popen([nginx, "-p", work, "-c", os.path.join(work, "nginx.conf")])
        pin = ["taskset", "-c", cpus] if cpus else []
        self.proxy = subprocess.Popen(pin + [sys.executable, os.path.join(HERE, "link_proxy.py"), "--listen", str(self.proxy_port),
                                             "--upstream", str(self.port), "--control", str(self.control_port)])
        wait_port(self.port)
        wait_port(self.proxy_port)
        wait_port(self.control_port)
        self.url = "http://127.0.0.1:%d/" % self.proxy_port

    def control(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.control_port, path)) as r:
            return json.load(r)

    def stop(self):
        for p in (self.proxy, self.nginx):
            p.terminate()
            p.wait()


def get(sock, path):
    """One HTTP/1.1 GET on an open socket; returns the body's length."""
    sock.sendall(("GET /%s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(65536)
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(next(l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")))
    while len(body) < length:
        body += sock.recv(65536)
    return len(body)


def curl_parallel(urls, connections=16):
    config = "".join('url = "%s"\noutput = "/dev/null"\n' % u for u in urls)
    start = time.perf_counter()
    subprocess.run(["curl", "--parallel", "--parallel-max", str(connections), "-s", "-S", "--no-progress-meter", "--fail", "-K", "-"],
                   input=config.encode(), check=True)
    return time.perf_counter() - start


def checks(servers):
    failures, passed = [], []

    def expect(ok, text):
        print(("ok      " if ok else "FAILED  ") + text)
        (passed if ok else failures).append(text)

    rtt = 0.1
    servers.control("/set?rtt_ms=%g&rate_mbit=0" % (rtt * 1000))
    start = time.perf_counter()
    sock = socket.create_connection(("127.0.0.1", servers.proxy_port))
    get(sock, "small")
    first = time.perf_counter() - start
    start = time.perf_counter()
    get(sock, "small")
    second = time.perf_counter() - start
    sock.close()
    expect(2 * rtt <= first < 2 * rtt + 0.1, "first request on a new connection: %.3f s (2 RTT = %.3f s)" % (first, 2 * rtt))
    expect(rtt <= second < rtt + 0.1, "second request on the same connection: %.3f s (1 RTT = %.3f s)" % (second, rtt))

    rate_mbit = 40.0
    servers.control("/set?rtt_ms=0&rate_mbit=%g" % rate_mbit)
    before = servers.control("/stats")["down_bytes"]
    wall = curl_parallel([servers.url + "mid"] * 4, 4)
    moved = servers.control("/stats")["down_bytes"] - before
    measured = moved * 8 / 1e6 / wall
    expect(abs(measured / rate_mbit - 1) <= 0.1, "4 connections, %.1f MB at %g Mbit/s: %.1f Mbit/s" % (moved / 1e6, rate_mbit, measured))
    return passed, failures


def max_rate(servers, root, rates):
    """Through the bucket at each rate (0: no bucket): one large file over one connection, then
    many small files over 16."""
    size = os.path.getsize(os.path.join(root, "big"))
    names = sorted(os.listdir(os.path.join(root, "many")))
    small = os.path.getsize(os.path.join(root, "many", names[0]))
    for rate in rates:
        servers.control("/set?rtt_ms=0&rate_mbit=%g" % rate)
        link = "%g Mbit/s" % rate if rate else "no rate limit"
        before = servers.control("/stats")["down_bytes"]
        start = time.perf_counter()
        subprocess.run(["curl", "-s", "-S", "--fail", "-o", "/dev/null", servers.url + "big"], check=True)
        wall = time.perf_counter() - start
        moved = servers.control("/stats")["down_bytes"] - before
        print("%s: one file of %d MB: %.0f MB/s = %.2f Gbit/s" % (link, size >> 20, moved / wall / 1e6, moved * 8 / wall / 1e9))
        before = servers.control("/stats")["down_bytes"]
        wall = curl_parallel([servers.url + "many/" + n for n in names], 16)
        moved = servers.control("/stats")["down_bytes"] - before
        print("%s: %d files of %d KB over 16 connections: %.0f requests/s, %.0f MB/s = %.2f Gbit/s on the wire" % (
            link, len(names), small >> 10, len(names) / wall, moved / wall / 1e6, moved * 8 / wall / 1e9))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--max-rate", action="store_true")
    parser.add_argument("--cpus", default="12-13", help="cores of the proxy for --max-rate")
    parser.add_argument("--rates", default="0,1000,2000,5000,10000", help="link rates in Mbit/s for --max-rate (0: unlimited)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="link-proxy-check-")
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "many"))
    with open(os.path.join(root, "small"), "wb") as f:
        f.write(b"x" * 1000)
    with open(os.path.join(root, "mid"), "wb") as f:
        f.write(os.urandom(2 << 20))
    if args.max_rate:
        with open(os.path.join(root, "big"), "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(2048):
                f.write(block)
        block = os.urandom(20 << 10)
        for n in range(4000):
            with open(os.path.join(root, "many", "%04d" % n), "wb") as f:
                f.write(block)
    servers = Servers(root, work, args.cpus if args.max_rate else None)
    try:
        if args.max_rate:
            max_rate(servers, root, [float(r) for r in args.rates.split(",")])
            return 0
        passed, failures = checks(servers)
        print("%d passed, %d failed" % (len(passed), len(failures)))
        return 1 if failures else 0
    finally:
        servers.stop()
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
