#!/usr/bin/env python3
"""Whole-system comparison of the update manager with the tools a user would pick instead.

scripts/bench builds the optimised tree and the peers, then runs this. One run measures, with
the tools alternating inside each repetition and the median of the repetitions reported:
  1. a fresh installation of the sample game from nginx on loopback: AshkarraPatcher -headless,
     aria2c -j16 and curl --parallel fetching the same URLs (resources as files);
  2. the update from version 1 to version 2: our update, zsync (single-file images), casync
     (chunk store over HTTP, seeded with version 1) and rsync (local daemon);
  3. the scan of an unchanged installation (a run with nothing to do) against md5sum over the
     loose files;
  4. validation of the resource database (VerifyAndRebuild without compaction) against md5sum
     over the data files;
  5. the update manager's CPU and memory while it waits (console; window when a display server
     and the window front end are there);
  6. a fresh installation of a small game with one loose file of 3 GB (incompressible, so served
     as it is; and mostly zeros, so served packed): the update manager's peak RSS against the
     same installation's run with nothing to do (loose files stream to disk: goal < 64 MB more);
  7. a fresh installation over a wide-area link: bench/link_proxy.py between the contenders and
     nginx (every client-to-server byte held one RTT, connection set-up one RTT more, one token
     bucket shared by all connections toward the client), at 40 ms with 100 Mbit/s and with
     1 Gbit/s: AshkarraPatcher -headless against curl --parallel on the URLs it fetched and
     against the link's physical limit (the bytes the link carried toward the client / rate +
     one RTT of set-up + one RTT of the first request); requests, connections, bytes on the
     wire, wall time and its ratio to the limit (goals: within 1.2x the limit at 100 Mbit/s; at
     the highest rate 3x as fast as curl's 16 HTTP/1.1 connections);
  8. the update from version 1 to 2 over the same links, the same contenders and figures;
  9. (only when BENCH_ROWS names it: it takes long) memory and time per resource: the sample game
     at 10,000, 100,000 and 1,000,000 small resources (about 1.6 GB at the largest): a fresh
     install, a run with nothing to do and the update from 1 to 2 at each count, and the check
     that the cost per resource above a 300-resource run stays within 1.5x across the counts
     (goals at 1,000,000: fresh install < 300 MB, nothing to do < 150 MB peak RSS).
The tables go to standard output and to bench/results/latest.md.

Environment: BENCH_SCALE (1.0: 100,000 resources, about 2 GB), BENCH_RUNS (3), BENCH_WORK (the
work folder; generated builds and trees are kept there and reused at the same scale),
BENCH_BUILD (build/bench), BENCH_ROWS (e.g. "3,4": only those rows; 3 to 5 reuse the
installation row 2 left; rows 6 and 7 stand alone, row 8 reuses row 7's first installation or
installs version 1 from nginx directly; row 9 only when named), BENCH_SERIES (row 9's resource
counts, "10000,100000,1000000"), BENCH_SERIES_RUNS (1: repetitions of row 9), BENCH_LINK_RTT_MS (40: the link's RTT in rows 7 and
8), BENCH_LINK_RATES_MBIT ("100,1000": its rates), BENCH_LINK_RUNS (1: repetitions of rows 7
and 8, which take about 15 minutes at full scale), BENCH_LINK_PROTOCOL (rows 7 and 8: "http1", the
default, plain HTTP/1.1; "h2": https with HTTP/2 by ALPN, through a test CA that HttpCAFile names;
"h2c": cleartext HTTP/2 with prior knowledge, HttpPatchHTTP2; curl then uses --http1.1 over TLS, or
--http2-prior-knowledge for h2c, which speaks nothing else), BENCH_LINK_MAX_REQUESTS
(HTTPMaxRequests of the update manager in rows 7 and 8; default: its own), BENCH_PROXY_CPUS (the link proxy's cores for
taskset, e.g. "12-13"; default: the benchmark's), BENCH_LARGE_FILE_GB (3: the size in row 6), BENCH_SLOW_PEER_RUNS (1: repetitions of aria2c and casync), BENCH_FRESH=1 (generate everything anew), BENCH_HEAPTRACK=1 (also a
heaptrack profile of one fresh installation).
"""

import json
import os
import platform
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("BENCH_BUILD", os.path.join(ROOT, "build/bench")))
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
RUNS = max(1, int(os.environ.get("BENCH_RUNS", "3")))
# aria2c (about 150 files/s here) and casync (one chunk request after another) take minutes a
# run at full scale: they run in the first repetitions only, as many as this.
SLOW_RUNS = max(1, min(RUNS, int(os.environ.get("BENCH_SLOW_PEER_RUNS", "1"))))
WORK = os.path.abspath(os.environ.get("BENCH_WORK", "/var/tmp/ashkarra-bench"))
# Parallel connections of every contender in rows 1 and 2 (HTTPMaxConnections of the update manager).
CONNECTIONS = 16
RESOURCES = max(300, int(100000 * SCALE))
SIZE_MB = max(8, int(2000 * SCALE))
PATCHER = os.path.join(BUILD, "bin/AshkarraPatcher")
PUBLISH = os.path.join(BUILD, "bin/ashkarra-publish")
VALIDATE = os.path.join(BUILD, "bin/installation_bench")
# A run of some rows only does not replace the whole table.
RESULTS = os.path.join(ROOT, "bench/results/latest-partial.md" if "BENCH_ROWS" in os.environ else "bench/results/latest.md")
MB = 1048576.0


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def run(args, **kwargs):
    kwargs.setdefault("check", True)
    return subprocess.run(args, **kwargs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("nothing listens on port %d" % port)


def rmtree(path):
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


class Measure:
    """Wall time, CPU seconds (user + system, children included) and peak RSS of one command."""

    def __init__(self, wall, cpu, rss_kb, status):
        self.wall, self.cpu, self.rss_mb, self.status = wall, cpu, rss_kb / 1024.0, status


def measured(args, cwd=None, env=None, stdout=subprocess.DEVNULL, stderr=None, lines=None):
    """lines: a list that receives (seconds since the start, text) of every line of standard
    output as it arrives (standard output is then read, not passed on)."""
    stats = os.path.join(WORK, "time.out")
    # What the previous contender wrote reaches the disk before this one starts, not while it runs.
    os.sync()
    start = time.perf_counter()
    command = ["/usr/bin/time", "-f", "%U %S %M", "-o", stats] + args
    if lines is None:
        proc = subprocess.run(command, cwd=cwd, env=env, stdout=stdout, stderr=stderr)
    else:
        proc = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=stderr, text=True)
        for line in proc.stdout:
            lines.append((time.perf_counter() - start, line.rstrip("\n")))
        proc.wait()
    wall = time.perf_counter() - start
    with open(stats) as f:
        fields = f.read().split()[-3:]
    user, system, rss = float(fields[0]), float(fields[1]), float(fields[2])
    return Measure(wall, user + system, rss, proc.returncode)


# ---- nginx ------------------------------------------------------------------------------------

class Nginx:
    """nginx on a loopback port: / is the published tree, /peer/ the peers' files; every
    request is logged with its status and body size."""

    def __init__(self):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        self.dir = os.path.join(WORK, "nginx")
        rmtree(self.dir)
        os.makedirs(self.dir)
        # The listener of rows 7 and 8 for BENCH_LINK_PROTOCOL h2 (TLS) or h2c (cleartext HTTP/2 only).
        self.h2_port = free_port()
        self.ca_file = ""
        h2 = ""
        if LINK_PROTOCOL == "h2":
            self.ca_file = make_certificates(os.path.join(self.dir, "certificates"))
            h2 = ("  server { listen 127.0.0.1:%d ssl http2; ssl_certificate %s/certificates/server.pem;\n"
                  "    ssl_certificate_key %s/certificates/server.key; root %s/tree; }\n") % (self.h2_port, self.dir, self.dir, WORK)
        elif LINK_PROTOCOL == "h2c":
            h2 = "  server { listen 127.0.0.1:%d http2; root %s/tree; }\n" % (self.h2_port, WORK)
        self.log = os.path.join(self.dir, "access.log")
        user = "user root root;\n" if os.getuid() == 0 else ""
        temps = "".join("  %s_temp_path %s/%s;\n" % (t, self.dir, t) for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = ("daemon off;\nmaster_process on;\nworker_processes 2;\n%s"
                "pid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
                "events { worker_connections 4096; }\n"
                "http {\n  log_format bench '$request_uri $status $body_bytes_sent';\n"
                "  access_log %s bench;\n  sendfile on; tcp_nopush on; tcp_nodelay on; keepalive_requests 100000;\n"
                "  default_type application/octet-stream;\n%s"
                "  server { listen 127.0.0.1:%d; root %s/tree;\n    location /peer/ { root %s; } }\n%s}\n") % (
                    user, self.dir, self.dir, self.log, temps, self.port, WORK, WORK, h2)
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(conf)
        nginx = next((p for p in ("/usr/sbin/nginx", "/usr/bin/nginx") if os.path.exists(p)), "nginx")
        self.proc = subprocess.Popen([nginx, "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf")],
                                     stderr=open(os.path.join(self.dir, "stderr.log"), "w"))
        wait_port(self.port)
        if h2:
            wait_port(self.h2_port)
        open(self.log, "a").close()

    def mark(self):
        with open(self.log, "rb") as f:
            return sum(1 for _ in f)

    def requests(self, mark):
        """(uri, status, bytes) of every request logged after the mark."""
        out = []
        with open(self.log) as f:
            for n, line in enumerate(f):
                if n >= mark:
                    parts = line.split()
                    if len(parts) == 3:
                        out.append((parts[0], int(parts[1]), int(parts[2])))
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def served_bytes(requests):
    return sum(b for _, _, b in requests)


# ---- the sample game and the peers' forms of it -------------------------------------------

def step(name, marker_text, action):
    """Runs action unless its marker holds marker_text (work kept from an earlier run)."""
    marker = os.path.join(WORK, "done-" + name)
    if os.environ.get("BENCH_FRESH") != "1" and os.path.exists(marker) and open(marker).read() == marker_text:
        log("reusing " + name)
        return
    rmtree(marker)
    log(name + " ...")
    start = time.perf_counter()
    action()
    with open(marker, "w") as f:
        f.write(marker_text)
    log("%s done in %.0f s" % (name, time.perf_counter() - start))


def prepare(url, peers=True):
    key = "scale=%s resources=%d size=%d url=%s\n" % (SCALE, RESOURCES, SIZE_MB, url)
    # The url changes with the port: the trees are re-pointed, not regenerated.
    data_key = "scale=%s resources=%d size=%d\n" % (SCALE, RESOURCES, SIZE_MB)

    def sample(version):
        return lambda: run([PUBLISH, "sample", os.path.join(WORK, "build%d" % version), "--version", str(version),
                            "--resources", str(RESOURCES), "--size-mb", str(SIZE_MB), "--quiet"], stdout=subprocess.DEVNULL)

    def publish_trees():
        for name in ("tree1", "tree2"):
            rmtree(os.path.join(WORK, name))
        run([PUBLISH, os.path.join(WORK, "build1"), os.path.join(WORK, "tree1"), "--version", "1", "--url", url, "--quiet"],
            stdout=subprocess.DEVNULL)
        run(["cp", "-a", os.path.join(WORK, "tree1"), os.path.join(WORK, "tree2")])
        run([PUBLISH, os.path.join(WORK, "build2"), os.path.join(WORK, "tree2"), "--version", "2", "--url", url, "--quiet"],
            stdout=subprocess.DEVNULL)

    def images():
        peer = os.path.join(WORK, "peer")
        rmtree(peer)
        os.makedirs(peer)
        for version in (1, 2):
            run(["tar", "-C", os.path.join(WORK, "build%d" % version), "--sort=name", "--mtime=@0", "--owner=0", "--group=0",
                 "--numeric-owner", "-cf", os.path.join(WORK, "v%d.tar" % version), "."])
        run(["zsyncmake", "-o", os.path.join(peer, "v2.tar.zsync"), "-u", "v2.tar", os.path.join(WORK, "v2.tar")],
            stdout=subprocess.DEVNULL)
        os.link(os.path.join(WORK, "v2.tar"), os.path.join(peer, "v2.tar"))
        run(["casync", "make", "--store=" + os.path.join(peer, "store"), os.path.join(peer, "v2.caidx"),
             os.path.join(WORK, "build2")], stdout=subprocess.DEVNULL)

    step("sample-v1", data_key, sample(1))
    step("sample-v2", data_key, sample(2))
    step("trees", data_key, publish_trees)
    if peers:
        step("peer-images", data_key, images)
    point_trees(url)
    return key


def point_trees(url, extra_keys=""):
    """Points both published trees (and so a fresh installation) at the server at url, adding
    extra_keys (XML elements) to their LocalConfig.xml."""
    for name in ("tree1", "tree2"):
        run([PUBLISH, "config", os.path.join(WORK, name), "--url", url], stdout=subprocess.DEVNULL)
        # Every contender fetches over the same number of connections (the sample game's own
        # setting is 8).
        config = os.path.join(WORK, name, "control/live/LocalConfig.xml")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            text = re.sub(r"<HTTPMaxConnections>\d*</HTTPMaxConnections>",
                          "<HTTPMaxConnections>%d</HTTPMaxConnections>" % CONNECTIONS, text)
            f.write(text.replace("</Config>", extra_keys + "</Config>"))


def serve(tree):
    link = os.path.join(WORK, "tree")
    rmtree(link)
    os.symlink(tree, link)


def dir_bytes(path, skip=None):
    total, count = 0, 0
    for folder, dirs, files in os.walk(path):
        if skip:
            dirs[:] = [d for d in dirs if d not in skip]
        for name in files:
            total += os.path.getsize(os.path.join(folder, name))
            count += 1
    return total, count


# ---- the contenders ---------------------------------------------------------------------------

def fresh_installation(path, tree):
    rmtree(path)
    os.makedirs(path)
    shutil.copy(os.path.join(WORK, tree, "control/live/LocalConfig.xml"), path)


def patcher(install, *extra, env_extra=None, stderr_name="patcher", lines=None):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = install + ".xdg"
    if env_extra:
        env.update(env_extra)
    err = open(os.path.join(WORK, stderr_name + ".log"), "w")
    m = measured([PATCHER, "-headless"] + list(extra), cwd=install, env=env, stderr=err, lines=lines)
    if m.status != 0:
        raise RuntimeError("AshkarraPatcher ended with %d; see %s" % (m.status, err.name))
    return m


def url_lists(requests, url, dest, prefix=""):
    """aria2c input file and curl config file (WORK/<prefix>aria2.list, WORK/<prefix>curl.list)
    for the same successful GETs into dest."""
    aria, curl = [], []
    for uri, status, _ in requests:
        if status != 200:
            continue
        out = os.path.join(dest, uri.lstrip("/"))
        aria.append("%s%s\n  dir=%s\n  out=%s\n" % (url, uri.lstrip("/"), os.path.dirname(out), os.path.basename(out)))
        curl.append('url = "%s%s"\noutput = "%s"\n' % (url, uri.lstrip("/"), out))
    with open(os.path.join(WORK, prefix + "aria2.list"), "w") as f:
        f.writelines(aria)
    with open(os.path.join(WORK, prefix + "curl.list"), "w") as f:
        f.writelines(curl)


class Row:
    def __init__(self, section, tool, link=None):
        self.section, self.tool, self.link = section, tool, link
        self.samples = []  # dicts

    def add(self, **values):
        self.samples.append(values)

    def median(self, key):
        values = [s[key] for s in self.samples if s.get(key) is not None]
        return statistics.median(values) if values else None


def fmt(value, digits=1):
    if value is None:
        return "n/a"
    return ("%%.%df" % digits) % value


# ---- rows ---------------------------------------------------------------------------------

def row_fresh_install(nginx):
    serve(os.path.join(WORK, "tree1"))
    ours, aria, curl = Row(1, "AshkarraPatcher -headless"), Row(1, "aria2c -j%d" % CONNECTIONS), Row(1, "curl --parallel (%d)" % CONNECTIONS)
    pristine = os.path.join(WORK, "install-v1")
    target = os.path.join(WORK, "install")
    peer_dest = os.path.join(WORK, "fetched")
    for rep in range(RUNS):
        log("row 1, repetition %d" % (rep + 1))
        fresh_installation(target, "tree1")
        rmtree(target + ".xdg")
        mark = nginx.mark()
        m = patcher(target, stderr_name="install-v1")
        requests = nginx.requests(mark)
        ours.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=served_bytes(requests), files=len(requests))
        if rep == 0:
            url_lists(requests, nginx.url, peer_dest)
            rmtree(pristine)
            rmtree(pristine + ".xdg")
            os.rename(target, pristine)
            os.rename(target + ".xdg", pristine + ".xdg")
        for row, args in ((aria, ["aria2c", "-j%d" % CONNECTIONS, "-x1", "--console-log-level=error", "--summary-interval=0",
                                   "--download-result=hide", "--auto-save-interval=0", "--allow-overwrite=true", "--auto-file-renaming=false",
                                   "--file-allocation=none", "-i", os.path.join(WORK, "aria2.list")]),
                          (curl, ["curl", "--parallel", "--parallel-max", str(CONNECTIONS), "--create-dirs", "-s", "-S", "--no-progress-meter", "--fail",
                                  "-K", os.path.join(WORK, "curl.list")])):
            if row is aria and rep >= SLOW_RUNS:
                continue
            rmtree(peer_dest)
            mark = nginx.mark()
            with open(os.path.join(WORK, "peer-fetch.log"), "w") as err:
                m = measured(args, stderr=err)
            requests = nginx.requests(mark)
            if m.status != 0:
                log("%s ended with %d" % (row.tool, m.status))
            row.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=served_bytes(requests), files=len(requests))
    rmtree(peer_dest)
    rmtree(target)
    rmtree(target + ".xdg")
    return [ours, aria, curl]


def copy_tree(source, dest):
    rmtree(dest)
    run(["cp", "-a", source, dest])


def row_update(nginx):
    serve(os.path.join(WORK, "tree2"))
    ours, zs, ca, rs = (Row(2, "AshkarraPatcher -headless"), Row(2, "zsync"), Row(2, "casync (HTTP store, seeded)"),
                        Row(2, "rsync (daemon)"))
    pristine = os.path.join(WORK, "install-v1")
    target = os.path.join(WORK, "install-v2")
    dest = os.path.join(WORK, "peer-dest")
    build1 = os.path.join(WORK, "build1")
    # rsync daemon serving version 2's build folder.
    rport = free_port()
    rdir = os.path.join(WORK, "rsyncd")
    rmtree(rdir)
    os.makedirs(rdir)
    with open(os.path.join(rdir, "rsyncd.conf"), "w") as f:
        f.write("pid file = %s/pid\nuse chroot = no\nuid = root\ngid = root\n[v2]\n  path = %s\n  read only = yes\n" % (
            rdir, os.path.join(WORK, "build2")))
    rsyncd = subprocess.Popen(["rsync", "--daemon", "--no-detach", "--address=127.0.0.1", "--port=%d" % rport,
                               "--config=" + os.path.join(rdir, "rsyncd.conf")], stderr=subprocess.DEVNULL)
    wait_port(rport)
    try:
        for rep in range(RUNS):
            log("row 2, repetition %d" % (rep + 1))
            copy_tree(pristine, target)
            copy_tree(pristine + ".xdg", target + ".xdg")
            mark = nginx.mark()
            m = patcher(target, stderr_name="update-v2")
            ours.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=served_bytes(nginx.requests(mark)))

            rmtree(dest)
            os.makedirs(dest)
            mark = nginx.mark()
            m = measured(["zsync", "-q", "-i", os.path.join(WORK, "v1.tar"), "-o", os.path.join(dest, "v2.tar"),
                          nginx.url + "peer/v2.tar.zsync"], cwd=dest)
            zs.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=served_bytes(nginx.requests(mark)), status=m.status)

            rmtree(dest)
            mark = nginx.mark()
            if rep >= SLOW_RUNS:
                m = None
            else:
                m = measured(["casync", "extract", "--store=" + nginx.url + "peer/store", "--seed=" + build1,
                              nginx.url + "peer/v2.caidx", dest])
                ca.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=served_bytes(nginx.requests(mark)), status=m.status)

            copy_tree(build1, dest)
            stats = os.path.join(WORK, "rsync.stats")
            with open(stats, "w") as out:
                m = measured(["rsync", "-a", "--delete", "--stats", "rsync://127.0.0.1:%d/v2/" % rport, dest + "/"],
                             stdout=out)
            text = open(stats).read()
            received = re.search(r"Total bytes received: ([\d,]+)", text)
            rs.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=int(received.group(1).replace(",", "")) if received else None,
                   status=m.status)
            for row in (zs, ca, rs):
                if row.samples and row.samples[-1]["status"] != 0:
                    log("%s ended with %d" % (row.tool, row.samples[-1]["status"]))
    finally:
        rsyncd.terminate()
        rsyncd.wait()
        rmtree(dest)
    return [ours, zs, ca, rs]


def md5sum_files(files):
    listing = os.path.join(WORK, "md5.list")
    with open(listing, "wb") as f:
        f.write(b"\0".join(p.encode() for p in files) + b"\0")
    return measured(["sh", "-c", 'xargs -0 md5sum < "$0" > /dev/null', listing])


def row_scan(nginx):
    """A run with nothing to do: the scan of the loose files and the hash index check."""
    install = os.path.join(WORK, "install-v2")
    serve(os.path.join(WORK, "tree2"))
    # A kept installation names the server of an earlier run (the server's copy replaces it).
    shutil.copy(os.path.join(WORK, "tree2", "control/live/LocalConfig.xml"), install)
    loose = []
    for folder, dirs, files in os.walk(install):
        dirs[:] = [d for d in dirs if not (folder == install and d == "RDB")]
        loose += [os.path.join(folder, n) for n in files]
    nbytes = sum(os.path.getsize(p) for p in loose)
    ours, whole = Row(3, "AshkarraPatcher: scan and hash index check"), Row(3, "AshkarraPatcher: whole run, start to exit")
    md5 = Row(3, "md5sum (loose files)")
    # The first run after an update by hash index diff fetches the whole hash index once (the
    # merged local index is written in the short form, whose MD5 is not the server's root hash):
    # every measured run starts from the same state.
    patcher(install, stderr_name="scan-first")
    for rep in range(RUNS):
        log("row 3, repetition %d" % (rep + 1))
        # Each goes first every other time: neither always finds the files just read by the other.
        for which in ((0, 1) if rep % 2 == 0 else (1, 0)):
            if which == 0:
                mark = nginx.mark()
                lines = []
                m = patcher(install, stderr_name="scan", lines=lines)
                whole.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=nbytes, files=len(loose),
                          fetched=served_bytes(nginx.requests(mark)))
                # The phases themselves: from "Scanning local files..." to the verdict of the
                # hash index check (status lines as the console front end prints them).
                begin = next((t for t, text in lines if text.startswith("Scanning local files")), None)
                end = next((t for t, text in lines if text.startswith("Ashkarra is now up-to-date")), None)
                if begin is not None and end is not None:
                    ours.add(wall=end - begin, bytes=nbytes, files=len(loose))
                else:
                    log("row 3: the status lines of the phases are missing")
            else:
                m = md5sum_files(loose)
                md5.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=nbytes, files=len(loose))
    return [ours, whole, md5]


def row_validate():
    install = os.path.join(WORK, "install-v2")
    rdb = os.path.join(install, "RDB")
    data = sorted(os.path.join(rdb, n) for n in os.listdir(rdb) if n.endswith(".rdbdata"))
    # Data files are made at their full capacity and filled as resources arrive (sparse): both
    # contenders are given the bytes the files hold, md5sum through head -c.
    used = [(min(os.path.getsize(p), os.stat(p).st_blocks * 512), p) for p in data]
    nbytes = sum(n for n, _ in used)
    listing = os.path.join(WORK, "data.list")
    with open(listing, "w") as f:
        f.writelines("%d %s\n" % (n, p) for n, p in used)
    ours, md5 = Row(4, "VerifyAndRebuild (no compaction)"), Row(4, "md5sum (data files)")
    env = dict(os.environ, ASHKARRA_BENCH_INSTALL=install)
    # The earlier rows went through far more files than the page cache holds: read the data once
    # so that both contenders start warm.
    run(["sh", "-c", 'cat "$@" > /dev/null', "cat"] + data)
    for rep in range(RUNS):
        log("row 4, repetition %d" % (rep + 1))
        for which in ((0, 1) if rep % 2 == 0 else (1, 0)):
            if which == 0:
                m = measured([VALIDATE], env=env)
                if m.status != 0:
                    raise RuntimeError("installation_bench ended with %d" % m.status)
                ours.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=nbytes)
            else:
                m = measured(["sh", "-c", 'while read -r n f; do head -c "$n" "$f" | md5sum; done < "$0" > /dev/null', listing])
                md5.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=nbytes)
    return [ours, md5]


def proc_cpu_rss(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024.0
    return cpu, rss


def idle_sample(args, install, env, settle_file, seconds=10):
    """Starts the update manager, waits until settle_file appears (or its stderr stays quiet for
    3 s), then measures CPU and RSS over the given seconds."""
    err_path = os.path.join(WORK, "idle.log")
    err = open(err_path, "w")
    proc = subprocess.Popen(args, cwd=install, env=env, stdout=subprocess.DEVNULL, stderr=err)
    try:
        deadline = time.time() + 120
        quiet_since, last_size = time.time(), -1
        while time.time() < deadline and proc.poll() is None:
            if settle_file and os.path.exists(os.path.join(install, settle_file)):
                break
            size = os.path.getsize(err_path)
            if size != last_size:
                last_size, quiet_since = size, time.time()
            elif not settle_file and time.time() - quiet_since > 3:
                break
            time.sleep(0.2)
        if proc.poll() is not None:
            return None, None
        time.sleep(2)
        cpu0, _ = proc_cpu_rss(proc.pid)
        time.sleep(seconds)
        cpu1, rss = proc_cpu_rss(proc.pid)
        return 100.0 * (cpu1 - cpu0) / seconds, rss
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def row_idle():
    install = os.path.join(WORK, "install-v2")
    serve(os.path.join(WORK, "tree2"))
    shutil.copy(os.path.join(WORK, "tree2", "control/live/LocalConfig.xml"), install)
    console, window = Row(5, "console front end (waiting for the game)"), Row(5, "window front end (waiting for the player)")
    env = dict(os.environ, XDG_DATA_HOME=install + ".xdg", ASHKARRA_SAMPLE_CLIENT_SECONDS="30")
    env.pop("DISPLAY", None)
    for name in ("ClientProcessID.txt",):
        rmtree(os.path.join(install, name))
    cpu, rss = idle_sample([PATCHER, "-headless", "-username", "bench"], install, env, "ClientProcessID.txt")
    console.add(cpu_pct=cpu, rss=rss)
    # The sample client sleeps; it is ours to end.
    try:
        os.kill(int(open(os.path.join(install, "ClientProcessID.txt")).read().split()[0]), 15)
    except (OSError, ValueError, IndexError):
        pass
    xvfb = shutil.which("Xvfb")
    if xvfb:
        display = ":%d" % (50 + os.getpid() % 50)
        server = subprocess.Popen([xvfb, display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                  stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.5)
            wenv = dict(os.environ, XDG_DATA_HOME=install + ".xdg", DISPLAY=display)
            cpu, rss = idle_sample([os.path.join(BUILD, "bin/AshkarraPatcher")], install, wenv, None)
            window.add(cpu_pct=cpu, rss=rss)
        finally:
            server.terminate()
            server.wait()
    return [console, window]


LARGE_FILE_GB = float(os.environ.get("BENCH_LARGE_FILE_GB", "3"))
# (what the file is, whether its bytes are incompressible)
LARGE_FILE_KINDS = (("incompressible, served as it is", True), ("mostly zeros, served packed", False))


def write_large_file(path, size, incompressible):
    """Incompressible: AES-CTR of zeros (fast pseudo-random bytes). Otherwise a hole with 4 KiB of
    such bytes every 8 MiB."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if incompressible:
        with open(path, "wb") as out:
            gen = subprocess.Popen("openssl enc -aes-128-ctr -nosalt -pass pass:ashkarra < /dev/zero | head -c %d" % size,
                                   shell=True, stdout=out)
            gen.wait()
        return
    noise = run("openssl enc -aes-128-ctr -nosalt -pass pass:noise < /dev/zero | head -c 4096", shell=True,
                capture_output=True).stdout
    with open(path, "wb") as out:
        out.truncate(size)
        for offset in range(0, size, 8 << 20):
            out.seek(offset)
            out.write(noise[: min(len(noise), size - offset)])


def row_large_file(nginx):
    size = int(LARGE_FILE_GB * (1 << 30))
    rows = []
    for kind, incompressible in LARGE_FILE_KINDS:
        tag = "large-%s" % ("raw" if incompressible else "packed")
        build, tree = os.path.join(WORK, tag + "-build"), os.path.join(WORK, tag + "-tree")

        def make():
            rmtree(build)
            rmtree(tree)
            run([PUBLISH, "sample", build, "--version", "1", "--resources", "300", "--size-mb", "8", "--quiet"],
                stdout=subprocess.DEVNULL)
            write_large_file(os.path.join(build, "install/Data/Big/world.pak"), size, incompressible)
            run([PUBLISH, build, tree, "--version", "1", "--url", nginx.url, "--zlib-level", "1", "--quiet"],
                stdout=subprocess.DEVNULL)
            rmtree(build)

        step(tag, "size=%d\n" % size, make)
        run([PUBLISH, "config", tree, "--url", nginx.url], stdout=subprocess.DEVNULL)
        serve(tree)
        install = os.path.join(WORK, tag + "-install")
        fresh, idle = Row(6, "%.0f GB loose file, %s: fresh install" % (LARGE_FILE_GB, kind)), \
            Row(6, "%.0f GB loose file, %s: run with nothing to do" % (LARGE_FILE_GB, kind))
        for rep in range(RUNS):
            log("row 6 (%s), repetition %d" % (kind, rep + 1))
            rmtree(install + ".xdg")
            fresh_installation(install, os.path.relpath(tree, WORK))
            mark = nginx.mark()
            m = patcher(install, stderr_name="large-file")
            fresh.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=served_bytes(nginx.requests(mark)))
            if os.path.getsize(os.path.join(install, "Data/Big/world.pak")) != size:
                raise RuntimeError("row 6: the large file was not installed whole")
            m = patcher(install, stderr_name="large-file-idle")
            idle.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=0)
        rmtree(install)
        rmtree(install + ".xdg")
        rows += [fresh, idle]
    return rows


# ---- over a link (rows 7 and 8) ------------------------------------------------------------

LINK_RTT_MS = float(os.environ.get("BENCH_LINK_RTT_MS", "40"))
LINK_RATES_MBIT = [float(r) for r in os.environ.get("BENCH_LINK_RATES_MBIT", "100,1000").split(",")]
# Over a link, a fresh installation at full scale takes minutes (about 72,000 requests on 16
# connections, one RTT each): repetitions of rows 7 and 8.
LINK_RUNS = max(1, min(RUNS, int(os.environ.get("BENCH_LINK_RUNS", "1"))))
# Cores of the link proxy (e.g. "12-13"); by default it shares the cores of the benchmark.
PROXY_CPUS = os.environ.get("BENCH_PROXY_CPUS")
LINK_PROTOCOL = os.environ.get("BENCH_LINK_PROTOCOL", "http1")
if LINK_PROTOCOL not in ("http1", "h2", "h2c"):
    sys.exit("bench: BENCH_LINK_PROTOCOL is http1, h2 or h2c")
LINK_MAX_REQUESTS = os.environ.get("BENCH_LINK_MAX_REQUESTS")
# What the update manager speaks over the link.
LINK_PROTOCOL_NAMES = {"http1": "HTTP/1.1", "h2": "HTTP/2 over TLS", "h2c": "HTTP/2 cleartext"}


def make_certificates(folder):
    """A test CA and a certificate for 127.0.0.1 it signed (openssl); returns the CA file."""
    os.makedirs(folder, exist_ok=True)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder + "/ca.key", "-out", folder + "/ca.pem",
         "-days", "30", "-subj", "/CN=Ashkarra bench CA"], **quiet)
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", folder + "/server.key", "-out", folder + "/server.csr",
         "-subj", "/CN=Ashkarra bench server"], **quiet)
    with open(folder + "/server.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run(["openssl", "x509", "-req", "-in", folder + "/server.csr", "-CA", folder + "/ca.pem", "-CAkey", folder + "/ca.key",
         "-CAcreateserial", "-out", folder + "/server.pem", "-days", "30", "-extfile", folder + "/server.ext"], **quiet)
    return folder + "/ca.pem"


def link_name(rate_mbit):
    rate = "%g Gbit/s" % (rate_mbit / 1000) if rate_mbit >= 1000 else "%g Mbit/s" % rate_mbit
    return "%g ms, %s" % (LINK_RTT_MS, rate)


def link_limit(wire_bytes, rate_mbit):
    """The least time any client needs for these bytes over the link: the bytes toward the
    client at the link's rate, plus one RTT of connection set-up and one RTT of the first
    request (connections set up in parallel overlap; later requests can be pipelined)."""
    return wire_bytes / (rate_mbit * 1e6 / 8) + 2 * LINK_RTT_MS / 1000.0


class LinkProxy:
    """bench/link_proxy.py between the contenders and nginx: a modelled wide-area link."""

    def __init__(self, upstream_port):
        self.port, self.control_port = free_port(), free_port()
        self.url = "%s://127.0.0.1:%d/" % ("https" if LINK_PROTOCOL == "h2" else "http", self.port)
        pin = ["taskset", "-c", PROXY_CPUS] if PROXY_CPUS else []
        self.proc = subprocess.Popen(pin + [sys.executable, os.path.join(ROOT, "bench/link_proxy.py"), "--listen", str(self.port),
                                            "--upstream", str(upstream_port), "--control", str(self.control_port)],
                                     stderr=open(os.path.join(WORK, "link-proxy.log"), "w"))
        wait_port(self.control_port)
        wait_port(self.port)

    def control(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.control_port, path), timeout=10) as r:
            return json.load(r)

    def set(self, rtt_ms, rate_mbit):
        self.control("/set?rtt_ms=%g&rate_mbit=%g" % (rtt_ms, rate_mbit))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def through_link(proxy, nginx, action):
    """Runs action (which returns a Measure); returns it with the requests nginx served, the
    bytes the link carried toward the client and the connections it accepted meanwhile."""
    mark, before = nginx.mark(), proxy.control("/stats")
    m = action()
    after = proxy.control("/stats")
    return m, nginx.requests(mark), after["down_bytes"] - before["down_bytes"], after["connections"] - before["connections"]


def link_contenders(section, proxy, nginx, prepare_target, ours_args, list_prefix, peer_dest):
    """For every link rate: the update manager (after prepare_target()) against curl --parallel
    on the URLs it fetched, and the link's limit for its bytes."""
    rows = []
    curl_list = os.path.join(WORK, list_prefix + "curl.list")
    for n, rate in enumerate(LINK_RATES_MBIT):
        link = link_name(rate)
        proxy.set(LINK_RTT_MS, rate)
        curl_protocol = {"http1": [], "h2": ["--http1.1", "--cacert", nginx.ca_file], "h2c": ["--http2-prior-knowledge"]}[LINK_PROTOCOL]
        curl_name = "curl --parallel (%d%s)" % (CONNECTIONS, {"http1": "", "h2": ", HTTP/1.1 over TLS",
                                                              "h2c": ", HTTP/2 cleartext"}[LINK_PROTOCOL])
        ours, curl, limit = (Row(section, "AshkarraPatcher -headless (%s)" % LINK_PROTOCOL_NAMES[LINK_PROTOCOL], link),
                             Row(section, curl_name, link),
                             Row(section, "physical limit (bytes / rate + 2 RTT)", link))
        for rep in range(LINK_RUNS):
            log("row %d (%s), repetition %d" % (section, link, rep + 1))
            target = prepare_target()
            m, requests, wire, conns = through_link(proxy, nginx, lambda: patcher(target, *ours_args, stderr_name="link-%d" % section))
            ours.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=served_bytes(requests), requests=len(requests), wire=wire,
                     connections=conns)
            limit.add(wall=link_limit(wire, rate), bytes=served_bytes(requests), wire=wire)
            if n == 0 and rep == 0:
                url_lists(requests, proxy.url, peer_dest, list_prefix)
            rmtree(peer_dest)
            with open(os.path.join(WORK, "peer-fetch.log"), "w") as err:
                m, requests, wire, conns = through_link(proxy, nginx, lambda: measured(
                    ["curl", "--parallel", "--parallel-max", str(CONNECTIONS)] + curl_protocol +
                    ["--create-dirs", "-s", "-S", "--no-progress-meter", "--fail", "-K", curl_list], stderr=err))
            if m.status != 0:
                log("%s ended with %d" % (curl.tool, m.status))
            curl.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=served_bytes(requests), requests=len(requests), wire=wire,
                     connections=conns)
        rows += [ours, curl, limit]
    rmtree(peer_dest)
    return rows


def row_link_install(nginx, proxy):
    """Row 7: a fresh installation over the link; the first one is kept as install-link-v1."""
    serve(os.path.join(WORK, "tree1"))
    target, pristine = os.path.join(WORK, "install-link"), os.path.join(WORK, "install-link-v1")
    for path in (target, pristine):
        rmtree(path)
        rmtree(path + ".xdg")

    def keep_first():
        if os.path.isdir(target) and not os.path.isdir(pristine):
            os.rename(target, pristine)
            os.rename(target + ".xdg", pristine + ".xdg")

    def prepare_target():
        keep_first()
        fresh_installation(target, "tree1")
        rmtree(target + ".xdg")
        return target

    rows = link_contenders(7, proxy, nginx, prepare_target, [], "link-install-", os.path.join(WORK, "fetched-link"))
    keep_first()
    rmtree(target)
    rmtree(target + ".xdg")
    return rows


def make_link_pristine(nginx):
    """Version 1 installed straight from nginx, for row 8 without row 7 (the trees point at nginx)."""
    serve(os.path.join(WORK, "tree1"))
    pristine = os.path.join(WORK, "install-link-v1")
    fresh_installation(pristine, "tree1")
    rmtree(pristine + ".xdg")
    patcher(pristine, stderr_name="link-pristine")


def row_link_update(nginx, proxy):
    """Row 8: the update from version 1 to 2 over the link, from copies of install-link-v1."""
    serve(os.path.join(WORK, "tree2"))
    target, pristine = os.path.join(WORK, "install-link-v2"), os.path.join(WORK, "install-link-v1")

    def prepare_target():
        copy_tree(pristine, target)
        copy_tree(pristine + ".xdg", target + ".xdg")
        # The installation names the server it came from: the server's copy (through the link) replaces it.
        shutil.copy(os.path.join(WORK, "tree2", "control/live/LocalConfig.xml"), target)
        return target

    rows = link_contenders(8, proxy, nginx, prepare_target, [], "link-update-", os.path.join(WORK, "fetched-link"))
    rmtree(target)
    rmtree(target + ".xdg")
    return rows


# ---- memory and time per resource (row 9) -------------------------------------------------

# Resource counts of row 9; small resources (SERIES_BYTES_PER_RESOURCE on average) keep the
# largest sample at about 1.6 GB of resource data.
SERIES = [int(n) for n in os.environ.get("BENCH_SERIES", "10000,100000,1000000").split(",")]
SERIES_BYTES_PER_RESOURCE = 1600
# The smallest sample the publisher makes: its run stands for the cost that does not grow with
# the resources (start-up, loose files, patch information).
SERIES_BASE = 300
SERIES_RUNS = max(1, min(RUNS, int(os.environ.get("BENCH_SERIES_RUNS", "1"))))
SERIES_KINDS = ("fresh install", "nothing to do", "update 1 -> 2")
# Per-resource cost (above the base) of the largest and the smallest count may differ this much.
SERIES_LINEAR_LIMIT = 1.5


def point_tree(tree, url):
    run([PUBLISH, "config", tree, "--url", url], stdout=subprocess.DEVNULL)
    config = os.path.join(tree, "control/live/LocalConfig.xml")
    with open(config) as f:
        text = f.read()
    with open(config, "w") as f:
        f.write(re.sub(r"<HTTPMaxConnections>\d*</HTTPMaxConnections>",
                       "<HTTPMaxConnections>%d</HTTPMaxConnections>" % CONNECTIONS, text))


def series_sample(count, url):
    """WORK/series-<count>/tree1 and tree2: the sample game at versions 1 and 2 with count small
    resources (the build folders are removed once published)."""
    folder = os.path.join(WORK, "series-%d" % count)
    size_mb = max(1, count * SERIES_BYTES_PER_RESOURCE // 1000000)

    def make():
        rmtree(folder)
        os.makedirs(folder)
        for version in (1, 2):
            run([PUBLISH, "sample", os.path.join(folder, "build%d" % version), "--version", str(version), "--resources",
                 str(count), "--size-mb", str(size_mb), "--quiet"], stdout=subprocess.DEVNULL)
        run([PUBLISH, os.path.join(folder, "build1"), os.path.join(folder, "tree1"), "--version", "1", "--url", url, "--quiet"],
            stdout=subprocess.DEVNULL)
        run(["cp", "-a", os.path.join(folder, "tree1"), os.path.join(folder, "tree2")])
        run([PUBLISH, os.path.join(folder, "build2"), os.path.join(folder, "tree2"), "--version", "2", "--url", url, "--quiet"],
            stdout=subprocess.DEVNULL)
        for version in (1, 2):
            rmtree(os.path.join(folder, "build%d" % version))

    step("series-%d" % count, "resources=%d size=%d\n" % (count, size_mb), make)
    for name in ("tree1", "tree2"):
        point_tree(os.path.join(folder, name), url)
    return folder


def row_series(nginx):
    """Row 9: a fresh install, a run with nothing to do and the update from 1 to 2 at each count
    of SERIES (and at SERIES_BASE for the part that does not grow): wall time, CPU, peak RSS."""
    rows = []
    for count in [SERIES_BASE] + SERIES:
        folder = series_sample(count, nginx.url)
        install = os.path.join(folder, "install")
        kinds = [Row(9, "%d resources: %s" % (count, kind)) for kind in SERIES_KINDS]
        for rep in range(SERIES_RUNS):
            log("row 9 (%d resources), repetition %d" % (count, rep + 1))
            rmtree(install + ".xdg")
            fresh_installation(install, os.path.relpath(os.path.join(folder, "tree1"), WORK))
            for kind, tree in zip(kinds, ("tree1", "tree1", "tree2")):
                serve(os.path.join(folder, tree))
                shutil.copy(os.path.join(folder, tree, "control/live/LocalConfig.xml"), install)
                mark = nginx.mark()
                m = patcher(install, stderr_name="series")
                requests = nginx.requests(mark)
                kind.add(wall=m.wall, cpu=m.cpu, rss=m.rss_mb, bytes=served_bytes(requests), files=len(requests),
                         resources=count)
        rmtree(install)
        rmtree(install + ".xdg")
        rows += kinds
    return rows


def series_linearity(rows):
    """Lines of the row 9 check: per kind and figure, the cost per resource above the base run at
    each count, and whether the largest is within SERIES_LINEAR_LIMIT of the smallest."""
    lines = []
    by = {r.tool: r for r in rows if r.section == 9}
    for kind in SERIES_KINDS:
        base = by.get("%d resources: %s" % (SERIES_BASE, kind))
        points = [(n, by.get("%d resources: %s" % (n, kind))) for n in SERIES]
        if base is None or any(r is None for _, r in points):
            continue
        # (figure, unit, its scale, the least difference from the base that a run can measure)
        for figure, unit, scale, least in (("wall", "us", 1e6, 0.05), ("cpu", "us CPU", 1e6, 0.05), ("rss", "bytes", MB, 2.0)):
            costs = [(n, (r.median(figure) - base.median(figure)) * scale / (n - SERIES_BASE)) for n, r in points]
            # A count whose run differs from the base by less than a run can resolve (a run with
            # nothing to do at 10,000 resources takes 30 ms, as at 300) is shown, not compared.
            measurable = [c for (n, c), (_, r) in zip(costs, points) if r.median(figure) - base.median(figure) >= least]
            if len(measurable) < 2:
                measurable = [c for _, c in costs]
            low, high = min(measurable), max(measurable)
            spread = high / low if low > 0 else None
            lines.append("- Row 9 %s, %s per resource above the %d-resource run: %s; spread %sx (goal <= %g): %s" % (
                kind, unit, SERIES_BASE, ", ".join("%s at %d" % (fmt(c, 1), n) for n, c in costs), fmt(spread, 2),
                SERIES_LINEAR_LIMIT, "met" if spread is not None and spread <= SERIES_LINEAR_LIMIT else "missed"))
    largest = max(SERIES)
    for kind, goal in (("fresh install", 300), ("nothing to do", 150)):
        r = by.get("%d resources: %s" % (largest, kind))
        if r is not None and largest >= 1000000:
            lines.append("- Row 9 peak RSS of a %s at %d resources: %s MB (goal < %d): %s" % (
                kind, largest, fmt(r.median("rss"), 0), goal, "met" if r.median("rss") < goal else "missed"))
    return lines


def heaptrack_profile(nginx):
    """heaptrack of one fresh installation: the peak and the allocation sites that hold most."""
    if not shutil.which("heaptrack"):
        return "heaptrack is not installed\n"
    serve(os.path.join(WORK, "tree1"))
    target = os.path.join(WORK, "install-heap")
    fresh_installation(target, "tree1")
    out = os.path.join(WORK, "heaptrack.patcher")
    for n in os.listdir(WORK):
        if n.startswith("heaptrack.patcher"):
            os.unlink(os.path.join(WORK, n))
    env = dict(os.environ, XDG_DATA_HOME=target + ".xdg")
    run(["heaptrack", "-o", out, os.path.join(BUILD, "bin/AshkarraPatcher"), "-headless"], cwd=target, env=env, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    data = next(os.path.join(WORK, n) for n in os.listdir(WORK) if n.startswith("heaptrack.patcher"))
    text = run(["heaptrack_print", "--print-peaks=1", "--print-allocators=0", "--print-leaks=0",
                "--print-temporary=0", "--peak-limit=8", "--sub-peak-limit=2", "-f", data], capture_output=True, text=True).stdout
    rmtree(target)
    rmtree(target + ".xdg")
    return text


# ---- the report -------------------------------------------------------------------------------

def machine():
    cpu = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = ""
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal"):
            mem = "%.1f GiB" % (int(line.split()[1]) / 1048576.0)
    uptime = run(["uptime"], capture_output=True, text=True).stdout.strip()
    rev = run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=False).stdout.strip() or os.environ.get("BENCH_COMMIT", "?")
    return ["- machine: %s, %d cores, %s memory, %s %s" % (cpu, os.cpu_count(), mem, platform.system(), platform.release()),
            "- load when the run began: %s" % uptime,
            "- commit %s, build %s (Release), scale %s (%d resources, %d MB of resource data), median of %d runs" % (
                rev, os.path.relpath(BUILD, ROOT), SCALE, RESOURCES, SIZE_MB, RUNS)]


def ratio(a, b):
    return a / b if a is not None and b else None


def report(rows, header, extra):
    by = {(r.section, r.tool): r for r in rows}
    lines = ["# Whole-system benchmark", ""] + header + [""]
    if any(not r.link for r in rows):
        lines += ["| # | what | tool | runs | wall s | CPU s | peak RSS MB | MB | MB/s |", "|---|---|---|---:|---:|---:|---:|---:|---:|"]
    names = {1: "fresh install", 2: "update 1 -> 2 (MB: transferred)", 3: "scan, unchanged", 4: "validation", 5: "idle",
             6: "one large loose file", 9: "per resource"}
    for r in rows:
        if r.section == 5 or r.link:
            continue
        wall, mb = r.median("wall"), (r.median("bytes") or 0) / MB
        lines.append("| %d | %s | %s | %d | %s | %s | %s | %s | %s |" % (
            r.section, names[r.section], r.tool, len(r.samples), fmt(wall, 2), fmt(r.median("cpu"), 2), fmt(r.median("rss"), 0),
            fmt(mb, 1), fmt(mb / wall if wall else None, 0)))
    for r in rows:
        if r.section == 5:
            lines.append("| 5 | idle | %s | %d | | CPU %s %% | %s | | |" % (r.tool, len(r.samples), fmt(r.median("cpu_pct"), 2),
                                                                        fmt(r.median("rss"), 0)))
    if any(not r.link for r in rows):
        lines.append("")
    over_link = [r for r in rows if r.link]
    if over_link:
        link_names = {7: "fresh install", 8: "update 1 -> 2"}
        lines += ["Over a link (bench/link_proxy.py between the contenders and nginx):", "",
                  "| # | what | link | tool | runs | requests | connections | MB on the wire | wall s | CPU s | x limit |",
                  "|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|"]
        for r in over_link:
            limit = next(x for x in over_link if x.section == r.section and x.link == r.link and x.tool.startswith("physical"))
            lines.append("| %d | %s | %s | %s | %d | %s | %s | %s | %s | %s | %s |" % (
                r.section, link_names[r.section], r.link, r.tool, len(r.samples), fmt(r.median("requests"), 0),
                fmt(r.median("connections"), 0), fmt((r.median("wire") or 0) / MB, 1), fmt(r.median("wall"), 2),
                fmt(r.median("cpu"), 2), fmt(ratio(r.median("wall"), limit.median("wall")), 2)))
        lines.append("")

    def get(section, prefix):
        for (s, tool), r in by.items():
            if s == section and tool.startswith(prefix):
                return r
        return None

    goals = []

    def on_link(section, prefix, rate_mbit):
        return next((r for r in rows if r.section == section and r.link == link_name(rate_mbit) and r.tool.startswith(prefix)), None)
    ours, curl, aria = get(1, "Ashkarra"), get(1, "curl"), get(1, "aria2c")
    if ours and curl:
        w = ratio(ours.median("wall"), curl.median("wall"))
        c = ratio(ours.median("cpu") / max(ours.median("bytes"), 1), curl.median("cpu") / max(curl.median("bytes"), 1))
        goals.append("- Row 1 wall time vs curl --parallel: %sx (goal <= 1.15): %s" % (fmt(w, 2), "met" if w and w <= 1.15 else "missed"))
        goals.append("- Row 1 CPU per MB vs curl: %sx (goal <= 1.2): %s" % (fmt(c, 2), "met" if c and c <= 1.2 else "missed"))
        if aria:
            a = ratio(ours.median("wall"), aria.median("wall"))
            goals.append("- Row 1 wall time vs aria2c: %sx (goal: far ahead): %s" % (fmt(a, 2), "met" if a and a < 0.7 else "missed"))
        rss = ours.median("rss")
        goals.append("- Row 1 peak RSS of the update manager: %s MB (goal < 300): %s" % (fmt(rss, 0), "met" if rss < 300 else "missed"))
    u, z = get(2, "Ashkarra"), get(2, "zsync")
    if u and z:
        b = ratio(u.median("bytes"), z.median("bytes"))
        goals.append("- Row 2 bytes vs zsync: %sx (goal <= 1): %s" % (fmt(b, 2), "met" if b and b <= 1 else "missed"))
        peers = [r for r in (z, get(2, "casync"), get(2, "rsync")) if r and r.median("wall")]
        fastest = min(peers, key=lambda r: r.median("wall"))
        goals.append("- Row 2 wall time %s s vs fastest peer (%s) %s s: %s" % (
            fmt(u.median("wall"), 2), fastest.tool, fmt(fastest.median("wall"), 2),
            "met" if u.median("wall") < fastest.median("wall") else "missed"))
    s, w, m = get(3, "AshkarraPatcher: scan"), get(3, "AshkarraPatcher: whole"), get(3, "md5sum")
    if s and m:
        r3 = ratio(s.median("wall"), m.median("wall"))
        goals.append("- Row 3 wall time of the scan and hash index check vs md5sum: %sx (goal <= 0.6): %s" % (
            fmt(r3, 2), "met" if r3 and r3 <= 0.6 else "missed"))
    if w and m:
        goals.append("- Row 3 whole run (start-up, patch information, scan, hash index check, shutdown) vs md5sum: %sx" %
                     fmt(ratio(w.median("wall"), m.median("wall")), 2))
    v, m = get(4, "Verify"), get(4, "md5sum")
    if v and m:
        r4 = ratio(m.median("wall"), v.median("wall"))
        goals.append("- Row 4 throughput vs md5sum: %sx (goal >= 0.9): %s" % (fmt(r4, 2), "met" if r4 and r4 >= 0.9 else "missed"))
    for kind in LARGE_FILE_KINDS:
        fresh, idle = get(6, "%.0f GB loose file, %s: fresh" % (LARGE_FILE_GB, kind[0])), \
            get(6, "%.0f GB loose file, %s: run" % (LARGE_FILE_GB, kind[0]))
        if fresh and idle:
            more = fresh.median("rss") - idle.median("rss")
            goals.append("- Row 6 (%s) peak RSS installing the file: %s MB, %s MB above the run with nothing to do "
                         "(goal < 64): %s" % (kind[0], fmt(fresh.median("rss"), 0), fmt(more, 0), "met" if more < 64 else "missed"))
    if any(r.link for r in rows):
        slow, fast = min(LINK_RATES_MBIT), max(LINK_RATES_MBIT)
        ours, limit = on_link(7, "Ashkarra", 100), on_link(7, "physical", 100)
        if ours and limit:
            x = ratio(ours.median("wall"), limit.median("wall"))
            goals.append("- Row 7 fresh install at %s: %sx the physical limit (goal <= 1.2): %s" % (
                link_name(100), fmt(x, 2), "met" if x and x <= 1.2 else "missed"))
        ours, curl = on_link(7, "Ashkarra", fast), on_link(7, "curl", fast)
        if ours and curl:
            x = ratio(curl.median("wall"), ours.median("wall"))
            goals.append("- Row 7 fresh install at %s (the highest rate): %sx as fast as 16 HTTP/1.1 connections "
                         "(curl --parallel, %s s) (goal >= 3): %s" % (
                             link_name(fast), fmt(x, 2), fmt(curl.median("wall"), 2), "met" if x and x >= 3 else "missed"))
        for rate in sorted(set([slow, fast])):
            ours, curl, limit = on_link(8, "Ashkarra", rate), on_link(8, "curl", rate), on_link(8, "physical", rate)
            if ours and curl and limit:
                goals.append("- Row 8 update at %s: %sx the physical limit, %sx curl --parallel's wall time" % (
                    link_name(rate), fmt(ratio(ours.median("wall"), limit.median("wall")), 2),
                    fmt(ratio(ours.median("wall"), curl.median("wall")), 2)))
    goals += series_linearity(rows)
    lines += ["## Goals", ""] + goals + [""] + extra
    return "\n".join(lines) + "\n"


def main():
    global PATCHER
    for program in (PATCHER, PUBLISH, VALIDATE):
        if not os.access(program, os.X_OK):
            sys.exit("bench: %s is missing (scripts/bench builds it)" % program)
    os.makedirs(WORK, exist_ok=True)
    # The build carries debug information for the profilers; the measured program is the same
    # code without it, as it ships (the update manager hashes its own executable at start-up).
    os.makedirs(os.path.join(WORK, "bin"), exist_ok=True)
    shipped = os.path.join(WORK, "bin", "AshkarraPatcher")
    run(["objcopy", "--strip-debug", PATCHER, shipped])
    PATCHER = shipped
    header = machine()
    nginx = Nginx()
    rows, extra = [], []
    try:
        # Row 9 (per resource, up to 1,000,000 resources) takes long: only when asked for.
        wanted = set(os.environ.get("BENCH_ROWS", "1,2,3,4,5,6,7,8").split(","))
        if wanted & {"1", "2", "3", "4", "5", "7", "8"}:
            prepare(nginx.url, peers=bool(wanted & {"1", "2", "3", "4", "5"}))
        if "1" in wanted:
            rows += row_fresh_install(nginx)
        if "2" in wanted:
            rows += row_update(nginx)
        elif wanted & {"3", "4", "5"} and not os.path.isdir(os.path.join(WORK, "install-v2")):
            sys.exit("bench: rows 3 to 5 need the installation that row 2 leaves")
        if "3" in wanted:
            rows += row_scan(nginx)
        if "4" in wanted:
            rows += row_validate()
        if "5" in wanted:
            rows += row_idle()
        if "6" in wanted:
            rows += row_large_file(nginx)
        if wanted & {"7", "8"}:
            if "7" not in wanted:
                make_link_pristine(nginx)
            proxy = LinkProxy(nginx.port if LINK_PROTOCOL == "http1" else nginx.h2_port)
            try:
                keys = {"http1": "", "h2": "<HttpCAFile>%s</HttpCAFile>" % nginx.ca_file,
                        "h2c": "<HttpPatchHTTP2>PriorKnowledge</HttpPatchHTTP2>"}[LINK_PROTOCOL]
                if LINK_MAX_REQUESTS:
                    keys += "<HTTPMaxRequests>%s</HTTPMaxRequests>" % LINK_MAX_REQUESTS
                point_trees(proxy.url, keys)
                if "7" in wanted:
                    rows += row_link_install(nginx, proxy)
                if "8" in wanted:
                    rows += row_link_update(nginx, proxy)
            finally:
                proxy.stop()
                point_trees(nginx.url)
        if wanted & {"1", "2", "3", "4", "5", "7", "8"}:
            size, count = dir_bytes(os.path.join(WORK, "build1", "install"))
            rsize, _ = dir_bytes(os.path.join(WORK, "build1", "resources"))
            extra.append("Sample game version 1: %d loose files (%.0f MB), %d resources (%.0f MB); version 2 changes, adds, "
                         "moves and removes about 4%% of them." % (count, size / MB, RESOURCES, rsize / MB))
            extra.append("")
        if rows and rows[0].section == 1:
            extra.append("Row 1: aria2c and curl fetch the URLs the update manager fetched (resources as files, %d requests); "
                         "each contender uses %d connections (the update manager's HTTPMaxConnections)." %
                         (rows[0].median("files") or 0, CONNECTIONS))
        if "2" in wanted:
            extra.append("Row 2: zsync against tar images of the build folders; casync with a chunk store over HTTP seeded "
                         "with version 1's build folder; rsync from a daemon into a copy of version 1's build folder "
                         "(bytes received by the client).")
        if "6" in wanted:
            extra.append("Row 6: the sample game at 300 resources (8 MB) plus one loose file of %.0f GB; MB is what "
                         "was transferred." % LARGE_FILE_GB)
        if wanted & {"7", "8"}:
            extra.append("Rows 7 and 8: bench/link_proxy.py (Python asyncio, one process%s) holds every byte from client to "
                         "server for one RTT (%g ms) and a connection's first bytes one RTT more (set-up), and passes the bytes "
                         "toward the client through one token bucket shared by all connections (the link's rate); no slow "
                         "start, no loss. curl fetches the URLs the update manager fetched (its first run at the first rate). "
                         "Physical limit: the bytes the link carried toward the client in the update manager's run "
                         "(bodies and headers) at the link's rate, plus one RTT of connection set-up and one of the first "
                         "request; x limit is wall time over that." % (", cores " + PROXY_CPUS if PROXY_CPUS else "", LINK_RTT_MS))
        if "9" in wanted:
            rows += row_series(nginx)
            extra.append("Row 9: the sample game at %s resources of about %d bytes each (and at %d for the part that "
                         "does not grow); each repetition installs version 1, runs again with nothing to do and updates "
                         "to version 2; MB is what was transferred." % (
                             ", ".join(str(n) for n in SERIES), SERIES_BYTES_PER_RESOURCE, SERIES_BASE))
        if os.environ.get("BENCH_HEAPTRACK") == "1":
            extra += ["", "## heaptrack of a fresh install", "", "```", heaptrack_profile(nginx).strip(), "```"]
    finally:
        nginx.stop()
    text = report(rows, header, extra)
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
