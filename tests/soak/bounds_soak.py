#!/usr/bin/env python3
# Resource soak of the built server: idle connections, then hostile load; run
# by hand, never by ctest. Loopback only; it stops by itself.
#
#   python3 tests/soak/bounds_soak.py --binary build-rel/sspvireo [--idle 15000] [--idle-seconds 75]
#                                     [--mix-seconds 300] [--settle-seconds 90] [--workers 16] [--slow 1500]
#
# Uses the fixtures, bidder, Redis claim and server harness of soak.py (the
# server's trace goes to /dev/null: the load writes gigabytes of it).
#  1. Idle: opens --idle connections that send nothing (two in three on the
#     plain port, the rest on the TLS port, some of those after 3 bytes of a
#     handshake) and holds them for --idle-seconds, while a plain client asks
#     "/" on both ports every few seconds; each answer must come within 1 s.
#     Reports how many idle connections the server still holds along the way.
#  2. Mix, for --mix-seconds: --workers threads send the largest "/async" the
#     bounds allow (100 zones of the fixture, a 64-byte prefix, the request
#     line filled to 16 KiB with elements past the bound), request lines of
#     16 KiB on every tag route, request lines just past 16 KiB, and "/async"
#     calls whose answer is never read; meanwhile --slow connections send
#     their request a few bytes at a time, some never finishing it.
#  3. Settle, for --settle-seconds: no load; memory should fall back.
# Reports crash or no crash (exit status, sanitizer reports on stderr), the
# server's RSS through the run, at the end of the load and after settling,
# against the 500 MB target. Take the memory figures from a build without
# sanitizers (their shadow memory and quarantine inflate RSS). Needs
# RLIMIT_NOFILE of about --idle + 1000 (raised here to the hard limit; run as
# root or with ulimit -Hn large enough). Exits 1 on a crash, a late plain
# answer or memory over the target, else 0.
import argparse
import os
import random
import resource
import selectors
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402

MB = 1024 * 1024
LINE_LIMIT = 16 * 1024  # the longest request line the server accepts
TARGET_RSS_MB = 500
TAG_ROUTES = [b"/ajs", b"/iframe", b"/video", b"/audio", b"/outstream", b"/request_sdk", b"/async"]


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def raise_nofile(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < need:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, need))
            return need
        except (ValueError, OSError):
            sys.exit("RLIMIT_NOFILE hard limit %d is below %d: run as root or raise ulimit -Hn" % (hard, need))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def timed_get(port, tls):
    got, secs, err = soak.exchange(port, soak.req(b"/"), timeout=5, tls=tls)
    return got.startswith(b"HTTP/1.1 200"), secs, err


def line_of(target):
    """The request line of target ("GET target HTTP/1.1")."""
    return len(b"GET  HTTP/1.1") + len(target)


def fill_to(target, size, filler):
    """target with filler appended until its request line is size bytes."""
    return target + (filler * size)[:max(0, size - line_of(target))]


# ---------------------------------------------------------------- idle phase

def drop_closed(sockets):
    """sockets less those the server has closed (an answer, if any, read and dropped)."""
    sel = selectors.DefaultSelector()
    for s in sockets:
        sel.register(s, selectors.EVENT_READ)
    closed = set()
    for key, _ in sel.select(timeout=0):
        try:
            while True:
                chunk = key.fileobj.recv(65536)
                if not chunk:
                    closed.add(key.fileobj)
                    break
        except BlockingIOError:
            pass
        except OSError:
            closed.add(key.fileobj)
    sel.close()
    for s in closed:
        s.close()
    return [s for s in sockets if s not in closed]


def idle_phase(server, port, count, seconds, faults):
    log("idle: opening %d connections" % count)
    held = []
    failed = 0
    for i in range(count):
        tls = i % 3 == 2
        try:
            s = socket.create_connection(("127.0.0.1", soak.TLS_PORT if tls else port), timeout=3)
            if tls and i % 6 == 5:
                s.sendall(b"\x16\x03\x01")  # a handshake that never goes on
            s.setblocking(False)
            held.append(s)
        except OSError:
            failed += 1
        if i % 1000 == 999:
            ok, secs, err = timed_get(port, False)
            log("  %d opened (%d failed); plain '/' %s in %.3fs %s" % (len(held), failed, ok, secs, err))
    log("idle: %d held, %d failed to connect" % (len(held), failed))
    slowest = 0.0
    alive = held
    start = time.time()
    while time.time() - start < seconds:
        for tls in (False, True):
            ok, secs, err = timed_get(soak.TLS_PORT if tls else port, tls)
            slowest = max(slowest, secs)
            if not ok or secs >= 1.0:
                faults.append("idle: %s '/' answered %s in %.3fs %s" % ("tls" if tls else "plain", ok, secs, err))
        alive = drop_closed(alive)
        log("  after %3.0fs: server still holds %d of %d idle connections; slowest '/' so far %.3fs"
            % (time.time() - start, len(alive), len(held), slowest))
        time.sleep(5)
    alive = drop_closed(alive)
    rss = rss_mb(server.proc.pid) if server.proc.poll() is None else 0.0
    for s in alive:
        s.close()
    return dict(idle_opened=len(held), idle_failed=failed, idle_held_at_end=len(alive), idle_slowest_s=slowest,
                rss_with_idle_held_mb=rss)


# ---------------------------------------------------------------- mix phase

class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.errors = {}  # kind -> the first error text

    def add(self, kind, got, err):
        status = got[9:12].decode(errors="replace") if got.startswith(b"HTTP/1.") else ("error" if err else "none")
        with self.lock:
            key = (kind, status)
            self.counts[key] = self.counts.get(key, 0) + 1
            if err:
                self.errors.setdefault(kind, err)

    def text(self):
        with self.lock:
            return ", ".join("%s %s: %d" % (k, s, n) for (k, s), n in sorted(self.counts.items())) + \
                "".join("\n    first error of %s: %s" % e for e in sorted(self.errors.items()))


def largest_async(rng, zmax):
    zones = [str(rng.randrange(1, zmax)).encode() for _ in range(100)]
    target = b"/async?prefix=" + b"p" * 64 + b"&zones=" + b"|".join(zones)
    return fill_to(target, LINE_LIMIT, b"|7")


def long_line(rng, zmax, size):
    route = rng.choice(TAG_ROUTES)
    target = route + b"?zoneid=%d&zones=%d&loc=http%%3A%%2F%%2Fp.example%%2F&x=" % (rng.randrange(1, zmax),
                                                                                    rng.randrange(1, zmax))
    return fill_to(target, size, b"A")


def unread_async(port, rng, zmax, hold):
    """An "/async" whose answer is never read: the server's write must give up, not wait for ever."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(soak.req(largest_async(rng, zmax)))
        time.sleep(hold)
        soak.rst_close(s)
    except OSError:
        pass


def mix_worker(port, rng, zmax, stop, tally):
    while not stop.is_set():
        pick = rng.randrange(10)
        tls = rng.random() < 0.25
        target_port = soak.TLS_PORT if tls else port
        if pick < 4:
            kind, target = "largest-async", largest_async(rng, zmax)
        elif pick < 7:
            kind, target = "16KiB-line", long_line(rng, zmax, LINE_LIMIT)
        elif pick < 9:
            kind, target = "over-16KiB-line", long_line(rng, zmax, LINE_LIMIT + 1 + rng.randrange(4096))
        else:
            unread_async(port, rng, zmax, rng.uniform(1, 20))
            tally.add("unread-async", b"", "")
            continue
        got, _, err = soak.exchange(target_port, soak.req(target), timeout=30, tls=tls)
        tally.add(kind + ("-tls" if tls else ""), got, err)


def slow_senders(port, count, rng, zmax, stop, tally):
    """Keeps count connections that send their request a few bytes every second or so; one in three stops
    sending half-way and waits. A connection the server closes is replaced by a fresh one."""
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [remaining bytes, next send time, stalls]

    def open_one():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=3)
        except OSError:
            tally.add("slow-connect", b"", "error")
            return
        s.setblocking(False)
        data = soak.req(long_line(rng, zmax, rng.choice([200, 2000, LINE_LIMIT])))
        stalls = rng.random() < 1 / 3
        conns[s] = [data[:len(data) // 2] if stalls else data, time.time() + rng.uniform(0, 2), stalls, b""]
        sel.register(s, selectors.EVENT_READ)

    def drop(s, got, kind):
        tally.add(kind, got, "")
        sel.unregister(s)
        s.close()
        del conns[s]

    while not stop.is_set():
        while len(conns) < count and not stop.is_set():
            open_one()
        now = time.time()
        for s, c in list(conns.items()):
            if c[0] and c[1] <= now:
                n = rng.randrange(1, 8)
                try:
                    s.send(c[0][:n])
                    c[0] = c[0][n:]
                except BlockingIOError:
                    pass
                except OSError:
                    drop(s, b"", "slow-reset")
                    continue
                c[1] = now + rng.uniform(0.5, 1.5)
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            c = conns.get(s)
            if c is None:
                continue
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if chunk:
                c[3] += chunk
                continue
            drop(s, c[3], "slow-stalled-closed" if c[2] else "slow-finished")
    for s in list(conns):
        sel.unregister(s)
        s.close()
    sel.close()


def mix_phase(server, port, zmax, a, faults):
    stop = threading.Event()
    tally = Tally()
    rng = random.Random(a.seed)
    threads = [threading.Thread(target=mix_worker, args=(port, random.Random(rng.random()), zmax, stop, tally),
                                daemon=True) for _ in range(a.workers)]
    threads.append(threading.Thread(target=slow_senders,
                                    args=(port, a.slow, random.Random(rng.random()), zmax, stop, tally), daemon=True))
    for t in threads:
        t.start()
    log("mix: %d workers and %d slow senders for %ds" % (a.workers, a.slow, a.mix_seconds))
    peak = 0.0
    start = time.time()
    while time.time() - start < a.mix_seconds:
        time.sleep(10)
        if server.proc.poll() is not None:
            faults.append("mix: the server ended with status %s" % server.proc.returncode)
            break
        rss = rss_mb(server.proc.pid)
        peak = max(peak, rss)
        ok, secs, err = timed_get(port, False)
        st = server.stats()
        log("  %3.0fs: RSS %.0f MB, threads %s, fds %s, plain '/' %s in %.3fs %s"
            % (time.time() - start, rss, st.get("Threads"), st.get("fds"), ok, secs, err))
    stop.set()
    for t in threads:
        t.join(60)
    log("mix outcomes: " + tally.text())
    return peak


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(soak.SRC, "build/sspvireo"))
    ap.add_argument("--idle", type=int, default=15000)
    ap.add_argument("--idle-seconds", type=int, default=75, help="past the server's 60 s head limit")
    ap.add_argument("--mix-seconds", type=int, default=300)
    ap.add_argument("--settle-seconds", type=int, default=90)
    ap.add_argument("--workers", type=int, default=16)
    ap.add_argument("--slow", type=int, default=1500)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the database and directory")
    a = ap.parse_args()
    limit = raise_nofile(a.idle + a.slow + 1000)
    dbname = "ssp_bounds_soak_%d" % os.getpid()
    zmax = soak.load_fixtures(dbname, "kp_")
    redis = soak.RedisClaim()
    # Hostile replies, but none of megabytes: the load here is the clients'.
    replies = [r for r in soak.BIDDER_REPLIES if len(r[1]) < 100000]
    bidder = soak.start_bidder(random.Random(a.seed), replies)
    settings = dict(database_type="mysql", database_protocol="tcp", database_host=soak.DB["host"],
                    database_port=soak.DB["port"], database_username=soak.DB["user"], database_password="",
                    database_name=dbname, table_prefix="kp_", redis_host="127.0.0.1",
                    redis_port=str(soak.REDIS_PORT), redis_db=str(redis.db), var_product="sspv",
                    webpath_protocol="http://", geommdb_filepath="/nonexistent.mmdb",
                    ssp_mainpath="http://127.0.0.1:%d/bid" % bidder.server_address[1], ssp_maxwait="300",
                    app_host="127.0.0.1", webpath_images="i.example", webpath_admin="a.example", app_name="soak")
    server = soak.Server(a.binary, settings, keep_stdout=False)
    faults = []
    figures = {}
    try:
        if not server.start():
            faults.append("server did not start: %r" % server.stderr()[-2000:])
            return
        port = server.port
        log("server pid %d port %d, descriptor limit %d (the server's too), dir %s"
            % (server.proc.pid, port, limit, server.dir))
        figures["rss_start_mb"] = rss_mb(server.proc.pid)
        figures.update(idle_phase(server, port, a.idle, a.idle_seconds, faults))
        time.sleep(3)  # closes reach the server
        if server.proc.poll() is None:
            figures["rss_after_idle_mb"] = rss_mb(server.proc.pid)
            redis.refresh()
            figures["rss_peak_mb"] = mix_phase(server, port, zmax, a, faults)
        if server.proc.poll() is None:
            figures["rss_end_of_load_mb"] = rss_mb(server.proc.pid)
            log("settle: %ds without load" % a.settle_seconds)
            start = time.time()
            while time.time() - start < a.settle_seconds:
                time.sleep(10)
                log("  %3.0fs: RSS %.0f MB" % (time.time() - start, rss_mb(server.proc.pid)))
            figures["rss_after_settle_mb"] = rss_mb(server.proc.pid)
            ok, secs, err = timed_get(port, False)
            if not ok or secs >= 1.0:
                faults.append("after the load: plain '/' answered %s in %.3fs %s" % (ok, secs, err))
    finally:
        alive = server.proc is not None and server.proc.poll() is None
        status = None if alive else (server.proc.returncode if server.proc else "never started")
        server.stop()
        err = server.stderr()
        san = soak.SANITIZER.search(err)
        redis.release()
        if not a.keep:
            soak.mariadb(None, ("DROP DATABASE IF EXISTS `%s`;" % dbname).encode())
            soak.shutil.rmtree(server.dir, ignore_errors=True)
        if not alive:
            faults.append("crash: the server ended (status %s)" % status)
        if san:
            faults.append("sanitizer: " + err[max(0, san.start() - 200):san.start() + 4000].decode(errors="replace"))
        end, settled = figures.get("rss_end_of_load_mb"), figures.get("rss_after_settle_mb")
        if end is not None and end >= TARGET_RSS_MB:
            faults.append("memory: RSS %.0f MB at the end of the load (target under %d MB)" % (end, TARGET_RSS_MB))
        if settled is not None and settled >= TARGET_RSS_MB:
            faults.append("memory: RSS %.0f MB after settling (target under %d MB)" % (settled, TARGET_RSS_MB))
        print("figures:")
        for k, v in figures.items():
            print("  %s: %s" % (k, ("%.3f" if k.endswith("_s") else "%.0f") % v if isinstance(v, float) else v))
        if end is not None and settled is not None:
            print("  memory falls back after the load: %s (%.0f -> %.0f MB)" % (settled < end, end, settled))
        print("crash: %s" % ("yes" if not alive or san else "no"))
        if faults:
            print("FAULTS:")
            for f in faults:
                print("  " + f)
            sys.exit(1)
        print("no faults")


if __name__ == "__main__":
    main()
