#!/usr/bin/env python3
# Fault soak of the built server: under load, the database and the cache hang
# and come back; run by hand, never by ctest. Loopback only; it stops by itself.
#
#   python3 tests/soak/faults_soak.py --binary build-rel/sspvireo [--fault-seconds 20] [--lock-seconds 30]
#                                     [--recover-seconds 15] [--workers 32] [--redis-timeout MS]
#                                     [--database-timeout MS]
#
# It starts a MariaDB and a Redis of its own on free ports (tests/services.sh
# with a run directory of its own; never the shared test servers, which it
# does not touch), loads the schema and zones that each show a banner of
# their own ("bnr<zone>", passback "pb<zone>"), and starts the server (the
# harness of soak.py, holding the lock of the fixed TLS port; its trace goes
# to /dev/null). --workers clients then ask, each on a new connection as the
# server closes every one: "/ajs" of a few hot zones (cached while the cache
# is up), "/ajs" of zones taken in turn from many (mostly read anew from the
# database) and "/". The phases, after a warm-up and a baseline:
#   mysql   the MariaDB stopped (SIGSTOP) for --fault-seconds, then resumed;
#   redis   the Redis stopped for --fault-seconds, then resumed;
#   both    both stopped for --fault-seconds, then resumed;
#   lock    LOCK TABLES ... WRITE on the banner table from a side session for
#           --lock-seconds, then UNLOCK;
# each followed by --recover-seconds of load. Once the load has ended (so that
# requests still waiting at a phase's end count in it), it prints per phase,
# for the fault and for the recovery after it, and for each kind of request
# (the requests sent meanwhile): answers per second, p50 and p99 latency, the
# count of 503s and of errors (no answer within 10 s, or a connection refused
# or cut), and banners among the "/ajs" answers; the
# connections held (the server process's sockets to the database and the
# cache and its open descriptors, from /proc; SHOW PROCESSLIST and CLIENT
# LIST counts where that server can answer); and the time to recover: from
# the resume to the first banner answered by a request sent after it, to the
# first cache hit (Redis keyspace_hits) and to the first second whose answer
# rate and banner share are back to nine tenths of the baseline's. Every
# stopped server is resumed on every way out. Bounded by the phase times and
# by --max-requests. Exits 1 when the server died or wrote a sanitizer report.
import argparse
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402

SERVICES = os.path.join(soak.SRC, "tests/services.sh")
PREFIX = "kp_"
DBNAME = "ssp_faults"
HOT_ZONES = list(range(1, 9))
COLD_FIRST = 1000
WEB = 'a:1:{s:8:"app_type";i:3;}'
REQUEST_TIMEOUT = 10.0


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Private:
    """A MariaDB ("mysql") or Redis of the soak's own (tests/services.sh, a run directory of its own)."""

    def __init__(self, kind):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="ssp-faults-%s-" % kind)
        self.port = free_port()
        self.stopped = False

    def _env(self):
        env = dict(os.environ, SSP_RUN_DIR=self.dir)
        env["SSP_TEST_DB_PORT" if self.kind == "mysql" else "SSP_TEST_REDIS_PORT"] = str(self.port)
        return env

    def start(self):
        r = subprocess.run(["bash", SERVICES, "start-" + self.kind], env=self._env(), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        if r.returncode != 0:
            sys.exit("%s did not start: %s" % (self.kind, r.stdout.decode(errors="replace")))

    def pid(self):
        with open(os.path.join(self.dir, self.kind + ".pid")) as f:
            return int(f.read().strip())

    def pause(self):
        os.kill(self.pid(), signal.SIGSTOP)
        self.stopped = True

    def resume(self):
        if self.stopped:
            os.kill(self.pid(), signal.SIGCONT)
            self.stopped = False

    def close(self):
        try:
            self.resume()
        except (OSError, ValueError):
            pass
        subprocess.run(["bash", SERVICES, "stop-" + self.kind], env=self._env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def mariadb_cmd(db):
    return ["mariadb", "--protocol=tcp", "-h127.0.0.1", "-P%d" % db.port, "-uroot", "--connect-timeout=2"]


def sql(db, text, database=DBNAME, timeout=60):
    cmd = mariadb_cmd(db) + ["-N", "-B"] + ([database] if database else [])
    r = subprocess.run(cmd, input=text.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode(errors="replace"))
    return r.stdout.decode(errors="replace")


def load(db, cold):
    env = dict(os.environ, SSP_TEST_DB_HOST="127.0.0.1", SSP_TEST_DB_PORT=str(db.port), SSP_TEST_DB_USER="root")
    env.pop("SSP_TEST_DB_PASSWORD", None)
    subprocess.run(["bash", os.path.join(soak.SRC, "tests/fixtures/load_schema.sh"), DBNAME, PREFIX], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    zones = HOT_ZONES + list(range(COLD_FIRST, COLD_FIRST + cold))
    rows = {"affiliates": [], "zones": [], "campaigns": [], "banners": [], "ad_zone_assoc": []}
    for z in zones:
        rows["affiliates"].append("(%d,'pub%d','%s')" % (z, z, WEB))
        rows["zones"].append("(%d,%d,'zone%d','0','pb%d')" % (z, z, z, z))
        rows["campaigns"].append("(%d,2,5,0)" % z)
        rows["banners"].append("(%d,%d,'txt','bnr%d','https://l.example/%d','')" % (z, z, z, z))
        rows["ad_zone_assoc"].append("(%d,%d)" % (z, z))
    cols = {"affiliates": "affiliateid,name,comments", "zones": "zoneid,affiliateid,zonename,delivery,passbacktag",
            "campaigns": "campaignid,clientid,priority,capping",
            "banners": "bannerid,campaignid,storagetype,bannertext,url,compiledlimitation",
            "ad_zone_assoc": "zone_id,ad_id"}
    out = ["INSERT INTO `%sclients` (clientid) VALUES (2);" % PREFIX]
    for table, values in rows.items():
        for at in range(0, len(values), 1000):
            out.append("INSERT INTO `%s%s` (%s) VALUES %s;" % (PREFIX, table, cols[table], ",".join(values[at:at + 1000])))
    # The fixture schema has no index on the zone of a booking: with this many
    # zones every candidate query would scan them all, and the database's
    # speed, not the faults, would set the figures.
    out.append("ALTER TABLE `%sad_zone_assoc` ADD INDEX (zone_id);" % PREFIX)
    sql(db, "\n".join(out) + "\n", timeout=300)


def redis_cmd(redis, *args, timeout=1.0):
    """One command to the soak's Redis; its reply text, or None when it does not answer in time."""
    try:
        s = socket.create_connection(("127.0.0.1", redis.port), timeout=timeout)
        s.sendall(b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a.encode()) for a in args))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            head, _, rest = data.partition(b"\r\n")
            if head.startswith(b"$") and len(rest) >= int(head[1:]) + 2 or head[:1] in (b"+", b"-", b":"):
                break
        s.close()
        return data.decode(errors="replace")
    except OSError:
        return None


# ---------------------------------------------------------------- load

class Load:
    """--workers threads, each sending one request at a time on a new connection."""

    def __init__(self, port, workers, max_requests, cold):
        self.port = port
        self.records = []  # (start, end, kind, status, banner, error)
        self.stop = threading.Event()
        self.max_requests = max_requests
        self.cold = cold
        self.next_cold = 0
        self.mu = threading.Lock()
        kinds = ["/"] * max(1, workers // 8)
        rest = workers - len(kinds)
        kinds += ["hot"] * (rest // 2) + ["cold"] * (rest - rest // 2)
        self.threads = [threading.Thread(target=self.run, args=(k, i), daemon=True) for i, k in enumerate(kinds)]

    def target(self, kind, n):
        if kind == "/":
            return "/"
        if kind == "hot":
            return "/ajs?zoneid=%d" % HOT_ZONES[n % len(HOT_ZONES)]
        with self.mu:
            z = COLD_FIRST + self.next_cold % self.cold
            self.next_cold += 1
        return "/ajs?zoneid=%d" % z

    def run(self, kind, index):
        n = index
        while not self.stop.is_set() and len(self.records) < self.max_requests:
            n += 1
            target = self.target(kind, n)
            t0 = time.time()
            got, _, err = soak.exchange(self.port, soak.req(target.encode()), timeout=REQUEST_TIMEOUT)
            head, _, body = got.partition(b"\r\n\r\n")
            parts = head.split(b" ", 2)
            status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
            if status == 0 and not err:
                err = "no answer"
            self.records.append((t0, time.time(), kind, status, b"bnr" in body, err))

    def start(self):
        for t in self.threads:
            t.start()

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(REQUEST_TIMEOUT + 5)


# ---------------------------------------------------------------- watching

def socket_inodes(pid):
    out = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                out.add(link[8:-1])
    except OSError:
        pass
    return out


def remote_ports(pid, ports):
    """The server process's TCP sockets, counted by the remote port among ports; 'fds' its descriptors."""
    inodes = socket_inodes(pid)
    counts = {p: 0 for p in ports}
    for name in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[9] in inodes:
                        rport = int(cols[2].rsplit(":", 1)[1], 16)
                        if rport in counts:
                            counts[rport] += 1
        except OSError:
            pass
    try:
        counts["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        counts["fds"] = -1
    return counts


class Watch:
    """Samples once a second the connections held on both sides."""

    def __init__(self, server_pid, db, redis):
        self.pid, self.db, self.redis = server_pid, db, redis
        self.samples = []  # (time, server->db sockets, server->redis sockets, fds, processlist, clients)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def processlist(self):
        if self.db.stopped:
            return None
        try:
            out = sql(self.db, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '%s' AND ID <> "
                      "CONNECTION_ID();" % DBNAME, database=None, timeout=2)
            return int(out.strip())
        except (RuntimeError, subprocess.TimeoutExpired, ValueError):
            return None

    def clients(self):
        if self.redis.stopped:
            return None
        out = redis_cmd(self.redis, "CLIENT", "LIST")
        if out is None:
            return None
        return sum(1 for line in out.splitlines() if " db=1 " in line)

    def run(self):
        while not self.stop.is_set():
            c = remote_ports(self.pid, [self.db.port, self.redis.port])
            self.samples.append((time.time(), c[self.db.port], c[self.redis.port], c["fds"], self.processlist(),
                                 self.clients()))
            self.stop.wait(1.0)


def keyspace_hits(redis):
    out = redis_cmd(redis, "INFO", "stats", timeout=0.5)
    if not out:
        return None
    for line in out.splitlines():
        if line.startswith("keyspace_hits:"):
            return int(line.split(":")[1])
    return None


# ---------------------------------------------------------------- figures

KINDS = ("hot", "cold", "/")


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def window(records, t0, t1, kind=None):
    """The requests of kind (all when None) sent in [t0, t1): answers per second, latency, 503s, errors."""
    started = [r for r in records if t0 <= r[0] < t1 and (kind is None or r[2] == kind)]
    lat = [r[1] - r[0] for r in started]
    ok = [r for r in started if r[3] == 200]
    kinds = {}
    for r in started:
        if r[5]:
            what = r[5].split(":")[0]
            kinds[what] = kinds.get(what, 0) + 1
    return dict(rate=sum(1 for r in started if r[3] != 0) / max(t1 - t0, 1e-9), p50=pct(lat, 0.5) * 1000,
                why=", ".join("%s %d" % kv for kv in sorted(kinds.items())),
                p99=pct(lat, 0.99) * 1000, n503=sum(1 for r in started if r[3] == 503),
                errors=sum(1 for r in started if r[5]), sent=len(started),
                banners=(sum(1 for r in ok if r[4]) / len(ok)) if ok and kind != "/" else float("nan"),
                other=sum(1 for r in started if r[3] not in (0, 200, 503)))


def show(name, records, t0, t1):
    lines = []
    for kind in KINDS:
        w = window(records, t0, t1, kind)
        label = {"hot": "/ajs hot", "cold": "/ajs cold", "/": "/"}[kind]
        lines.append("  %-7s %-9s %7.1f answers/s  p50 %8.1f ms  p99 %8.1f ms  503s %5d  errors %5d  other %3d  "
                     "sent %6d  banners %s%s" % (name, label, w["rate"], w["p50"], w["p99"], w["n503"], w["errors"],
                                                 w["other"], w["sent"],
                                                 "-" if w["banners"] != w["banners"] else "%.1f%%" % (100 * w["banners"]),
                                                 "  (%s)" % w["why"] if w["why"] else ""))
    return "\n".join(lines)


def held(samples, t0, t1):
    s = [x for x in samples if t0 <= x[0] < t1]
    if not s:
        return "no samples"

    def span(i):
        v = [x[i] for x in s if x[i] is not None]
        return "%d..%d" % (min(v), max(v)) if v else "n/a (stopped)"

    return ("server->mysql sockets %s, server->redis sockets %s, server fds %s; mysql PROCESSLIST %s, "
            "redis CLIENT LIST %s" % (span(1), span(2), span(3), span(4), span(5)))


def recovery(records, resume, base, end, hits_at):
    ajs = [r for r in records if r[2] != "/"]
    first_banner = min((r[1] for r in ajs if r[0] >= resume and r[4] and r[3] == 200), default=None)
    normal = None
    t = resume
    while t + 1 <= end:
        w = window(ajs, t, t + 1)
        if w["rate"] >= 0.9 * base["rate"] and w["banners"] >= 0.9 * base["banners"]:
            normal = t + 1
            break
        t += 0.25
    fmt = lambda x: "%.2f s" % (x - resume) if x is not None else "not within the recovery time"  # noqa: E731
    return "first banner %s, first cache hit %s, /ajs back to nine tenths of the baseline %s" % (
        fmt(first_banner), fmt(hits_at), fmt(normal))


def main():
    # A stop by signal goes through the clean-up too: no server stays stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(soak.SRC, "build-rel/sspvireo"))
    ap.add_argument("--workers", type=int, default=32)
    ap.add_argument("--cold-zones", type=int, default=50000)
    ap.add_argument("--warm-seconds", type=float, default=10)
    ap.add_argument("--base-seconds", type=float, default=10)
    ap.add_argument("--fault-seconds", type=float, default=20)
    ap.add_argument("--lock-seconds", type=float, default=30)
    ap.add_argument("--recover-seconds", type=float, default=15)
    ap.add_argument("--max-requests", type=int, default=3000000)
    ap.add_argument("--redis-timeout", default="", help="redis_timeout for the server (its default when empty)")
    ap.add_argument("--database-timeout", default="", help="database_timeout for the server (its default when empty)")
    a = ap.parse_args()

    db, redis = Private("mysql"), Private("redis")
    server = None
    load_run = None
    watch = None
    lock_session = None
    code = 0
    try:
        db.start()
        redis.start()
        log("private MariaDB on %d, Redis on %d; loading %d zones" % (db.port, redis.port,
                                                                    len(HOT_ZONES) + a.cold_zones))
        load(db, a.cold_zones)
        settings = dict(database_type="mysql", database_protocol="tcp", database_host="127.0.0.1",
                        database_port=str(db.port), database_username="root", database_password="",
                        database_name=DBNAME, table_prefix=PREFIX, redis_host="127.0.0.1", redis_port=str(redis.port),
                        redis_db="1", geommdb_filepath="/nonexistent.mmdb", webpath_protocol="http://",
                        webpath_delivery="d.example/dl", webpath_images="i.example", ssp_mainpath="")
        if a.redis_timeout:
            settings["redis_timeout"] = a.redis_timeout
        if a.database_timeout:
            settings["database_timeout"] = a.database_timeout
        server = soak.Server(a.binary, settings, keep_stdout=False)
        if not server.start():
            log("the server did not start:", server.stderr()[-2000:].decode(errors="replace"))
            return 1
        log("server pid %d port %d, %d workers (%s)" % (server.proc.pid, server.port, a.workers, ", ".join(
            "%s=%s" % (k, v) for k, v in settings.items() if k.endswith("_timeout")) or "default deadlines"))
        load_run = Load(server.port, a.workers, a.max_requests, a.cold_zones)
        watch = Watch(server.proc.pid, db, redis)
        load_run.start()
        watch.thread.start()
        time.sleep(a.warm_seconds)
        base_t0 = time.time()
        time.sleep(a.base_seconds)
        base_t1 = time.time()
        phases = []  # (name, fault start, resume, recovery end, first cache hit)

        def stopped(pause, resume, seconds, name):
            t0 = time.time()
            pause()
            log("%s for %.0f s" % (name, seconds))
            time.sleep(seconds)
            resume()
            t1 = time.time()
            log("resumed")
            hits0 = keyspace_hits(redis)
            hits_at = None
            while time.time() < t1 + a.recover_seconds:
                h = keyspace_hits(redis)
                if hits_at is None and h is not None and hits0 is not None and h > hits0:
                    hits_at = time.time()
                time.sleep(0.1)
            phases.append((name, t0, t1, time.time(), hits_at))

        def both_pause():
            db.pause()
            redis.pause()

        def both_resume():
            db.resume()
            redis.resume()

        def lock():
            nonlocal lock_session
            lock_session = subprocess.Popen(mariadb_cmd(db) + ["-N", "-B", "--unbuffered"], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            lock_session.stdin.write(("LOCK TABLES `%s`.`%sbanners` WRITE; SELECT 'locked';\n"
                                      % (DBNAME, PREFIX)).encode())
            lock_session.stdin.flush()
            ready, _, _ = select.select([lock_session.stdout], [], [], 20)
            if not ready or lock_session.stdout.readline().strip() != b"locked":
                raise RuntimeError("the banner table could not be locked")

        def unlock():
            lock_session.stdin.write(b"UNLOCK TABLES;\n")
            lock_session.stdin.close()
            lock_session.wait(10)

        stopped(db.pause, db.resume, a.fault_seconds, "mysql SIGSTOP")
        stopped(redis.pause, redis.resume, a.fault_seconds, "redis SIGSTOP")
        stopped(both_pause, both_resume, a.fault_seconds, "mysql and redis SIGSTOP")
        stopped(lock, unlock, a.lock_seconds, "LOCK TABLES %sbanners WRITE" % PREFIX)

        # Every request sent is in the records once the load has ended (the
        # last ones within the clients' 10 s limit).
        load_run.join()
        watch.stop.set()
        records = load_run.records
        print("\nbaseline (%.0f s)" % (base_t1 - base_t0))
        print(show("", records, base_t0, base_t1))
        print("  held:", held(watch.samples, base_t0, base_t1))
        base = window([r for r in records if r[2] != "/"], base_t0, base_t1)
        for name, t0, t1, t2, hits_at in phases:
            print("\n%s (%.0f s), then %.0f s of recovery" % (name, t1 - t0, t2 - t1))
            print(show("during", records, t0, t1))
            print("  during held:", held(watch.samples, t0, t1))
            print(show("after", records, t1, t2))
            print("  after held:", held(watch.samples, t1, t2))
            print("  recovery:", recovery(records, t1, base, t2, hits_at))
        print("\nrequests sent %d; 503s %d, errors %d in all" % (
            len(records), sum(1 for r in records if r[3] == 503), sum(1 for r in records if r[5])))

        if server.proc.poll() is not None:
            log("the server died: exit", server.proc.returncode)
            code = 1
        san = soak.SANITIZER.search(server.stderr())
        if san:
            log("sanitizer report:", server.stderr()[san.start():san.start() + 3000].decode(errors="replace"))
            code = 1
    finally:
        if load_run:
            load_run.join()
        if watch:
            watch.stop.set()
        db.resume()
        redis.resume()
        if lock_session and lock_session.poll() is None:
            lock_session.kill()
        if server:
            server.stop()
            shutil.rmtree(server.dir, ignore_errors=True)
        db.close()
        redis.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
