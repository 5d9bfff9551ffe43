#!/usr/bin/env python3
# Memory soak of one request's bounds; run by hand, never by ctest. Loopback
# only; it stops by itself.
#
#   python3 tests/soak/memory_soak.py --binary build-rel/sspvireo [--reply-bytes 1048576] [--ajs 20]
#                                     [--settle-seconds 30]
#
# A bidder stand-in of its own answers every zone with a reply of exactly
# --reply-bytes (the server's ssp_maxreply is set to the same) whose markup is
# all "<", the worst case for every expansion of the markup (the script of
# "/ajs" splits each "<", the JSON of "/async" escapes it). The server gets,
# one after another:
#  1. one "/async" of async_maxzones (100) elements, every one a zone open to
#     that bidder;
#  2. --ajs concurrent "/ajs" of those zones;
#  3. --settle-seconds without load.
# Its RSS is sampled every 50 ms throughout. Reports the RSS before, the peak
# of each phase and the RSS after settling, against the target: the load
# raises RSS by under 768 MB, and RSS falls back afterwards (to within 128 MB
# of where it started). Take the figures from a build without sanitizers.
# Exits 1 on a crash, a wrong answer or a figure past its target, else 0.
import argparse
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402
from bounds_soak import log, rss_mb  # noqa: E402

MB = 1024 * 1024
ZONES = 100  # async_maxzones when unset
TARGET_RISE_MB = 768
TARGET_SETTLED_MB = 128
ENVELOPE = b'{"ads":{"1":{"id":"r1","adm":"%s","burl":"http://b.example/b","price":1}}}'


class Sampler:
    """Samples a process's RSS every 50 ms; peak() is the highest since the last mark()."""

    def __init__(self, pid):
        self.pid = pid
        self.lock = threading.Lock()
        self.high = 0.0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                now = rss_mb(self.pid)
            except OSError:
                return
            with self.lock:
                self.high = max(self.high, now)
            time.sleep(0.05)

    def mark(self):
        with self.lock:
            high, self.high = self.high, rss_mb(self.pid)
        return high

    def close(self):
        self.stop.set()
        self.thread.join()


def load_zones(db, prefix):
    subprocess.run(["bash", os.path.join(soak.SRC, "tests/fixtures/load_schema.sh"), db, prefix], check=True,
                   stdout=subprocess.DEVNULL)
    p = prefix.encode()
    sql = [b"INSERT INTO `%saffiliates` (affiliateid, name, comments) VALUES (1, 'pub', 'a:1:{s:8:\"app_type\";i:3;}');" % p,
           b"INSERT INTO `%skp_ad_exchange` (exchange_id, exchange_name, ping_url) VALUES (3, 'dsp3', 'http://d.example/');" % p,
           b"INSERT INTO `%skp_admin_configuration` (ssp_second_buffer, rtb_response_time) VALUES (0.1, 10000);" % p]
    for z in range(1, ZONES + 1):
        sql.append(b"INSERT INTO `%szones` (zoneid, affiliateid, zonename, delivery, width, height, inventory_type, "
                   b"ssp_buyer, passbacktag) VALUES (%d, 1, 'zone', 1, 300, 250, 2, 'a:1:{i:0;s:1:\"3\";}', 'pb');"
                   % (p, z))
        sql.append(b"INSERT INTO `%sexchange_zone_assoc` (zoneid, req_tmax) VALUES (%d, 1000);" % (p, z))
    soak.mariadb(db, b"\n".join(sql) + b"\n")


def start_bidder(reply):
    import http.server

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            try:
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)
            except OSError:
                pass

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer.request_queue_size = 256
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def get(port, target, timeout=120):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, target), timeout=timeout) as r:
        return r.status, r.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(soak.SRC, "build-rel/sspvireo"))
    ap.add_argument("--reply-bytes", type=int, default=MB, help="the bidder's reply, and the server's ssp_maxreply")
    ap.add_argument("--ajs", type=int, default=20)
    ap.add_argument("--settle-seconds", type=int, default=30)
    a = ap.parse_args()
    os.environ["no_proxy"] = "127.0.0.1"
    reply = ENVELOPE % (b"<" * (a.reply_bytes - len(ENVELOPE % b"")))
    dbname = "ssp_memory_soak_%d" % os.getpid()
    load_zones(dbname, "kp_")
    redis = soak.RedisClaim()
    bidder = start_bidder(reply)
    settings = dict(database_type="mysql", database_protocol="tcp", database_host=soak.DB["host"],
                    database_port=soak.DB["port"], database_username=soak.DB["user"], database_password="",
                    database_name=dbname, table_prefix="kp_", redis_host="127.0.0.1",
                    redis_port=str(soak.REDIS_PORT), redis_db=str(redis.db), var_product="sspv",
                    webpath_protocol="http://", geommdb_filepath="/nonexistent.mmdb",
                    ssp_mainpath="http://127.0.0.1:%d/bid" % bidder.server_address[1], ssp_maxwait="20000",
                    ssp_maxreply=str(a.reply_bytes), app_host="127.0.0.1", app_name="soak")
    server = soak.Server(a.binary, settings, keep_stdout=False)
    faults = []
    figures = {}
    sampler = None
    try:
        if not server.start():
            faults.append("server did not start: %r" % server.stderr()[-2000:])
            return
        pid = server.proc.pid
        log("server pid %d port %d, bidder reply %d bytes" % (pid, server.port, len(reply)))
        # The pools, caches and first stacks are made by a request of every kind first.
        get(server.port, "/ajs?zoneid=1")
        get(server.port, "/async?zones=1|2")
        time.sleep(1)
        figures["rss_before_mb"] = rss_mb(pid)
        sampler = Sampler(pid)
        sampler.mark()

        start = time.time()
        status, body = get(server.port, "/async?prefix=z&zones=" + "|".join(str(z) for z in range(1, ZONES + 1)))
        figures["async_seconds"] = time.time() - start
        answer = json.loads(body)
        filled = sum(1 for v in answer.values() if v["html"])
        log("/async: %d, %d keys, %d filled, %d bytes, %.1fs" % (status, len(answer), filled, len(body),
                                                                 figures["async_seconds"]))
        if status != 200 or len(answer) != ZONES or filled == 0 or not answer["z0"]["html"].startswith("<<<"):
            faults.append("/async answered %d with %d keys, %d filled" % (status, len(answer), filled))
        figures["rss_peak_async_mb"] = sampler.mark()

        results = []

        def ajs(z):
            try:
                results.append(get(server.port, "/ajs?zoneid=%d" % z))
            except OSError as e:
                results.append((0, str(e).encode()))

        threads = [threading.Thread(target=ajs, args=(1 + i % ZONES,)) for i in range(a.ajs)]
        start = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        figures["ajs_seconds"] = time.time() - start
        good = sum(1 for s, b in results if s == 200 and b"<'+'<'+'" in b)
        log("/ajs: %d of %d answered with the ad, %.1fs" % (good, a.ajs, figures["ajs_seconds"]))
        if good != a.ajs:
            faults.append("/ajs: only %d of %d answered with the ad" % (good, a.ajs))
        figures["rss_peak_ajs_mb"] = sampler.mark()

        log("settle: %ds without load" % a.settle_seconds)
        start = time.time()
        while time.time() - start < a.settle_seconds:
            time.sleep(5)
            log("  %3.0fs: RSS %.0f MB" % (time.time() - start, rss_mb(pid)))
        figures["rss_after_settle_mb"] = rss_mb(pid)
    finally:
        if sampler:
            sampler.close()
        alive = server.proc is not None and server.proc.poll() is None
        server.stop()
        bidder.shutdown()
        redis.release()
        soak.mariadb(None, b"DROP DATABASE IF EXISTS %s;\n" % dbname.encode())
        if server.proc is not None and not alive:
            faults.append("the server ended: status %s, %r" % (server.proc.returncode, server.stderr()[-2000:]))
        if soak.SANITIZER.search(server.stderr()):
            faults.append("stderr: %r" % server.stderr()[-2000:])
    if "rss_after_settle_mb" in figures:
        before = figures["rss_before_mb"]
        rise = max(figures["rss_peak_async_mb"], figures["rss_peak_ajs_mb"]) - before
        settled = figures["rss_after_settle_mb"] - before
        figures["rss_rise_mb"] = rise
        figures["rss_settled_rise_mb"] = settled
        if rise >= TARGET_RISE_MB:
            faults.append("RSS rose by %.0f MB (target under %d)" % (rise, TARGET_RISE_MB))
        if settled > TARGET_SETTLED_MB:
            faults.append("RSS stayed %.0f MB above the start (target %d at most)" % (settled, TARGET_SETTLED_MB))
    for k, v in figures.items():
        log("%-22s %.1f" % (k, v))
    for f in faults:
        log("FAULT", f)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
