#!/usr/bin/env python3
# Hostile-input soak of the built server; run by hand, never by ctest.
#
#   python3 tests/soak/soak.py --binary build/sspvireo [--rounds 6] [--seconds 240] [--seed 1]
#
# It loads the schema into a private database (ssp_soak_<pid>) with zones of
# every delivery and inventory type, broken publisher comments and extreme
# column values, banners of every kind with hostile stored values, and a
# bidder service of its own that answers with hostile replies; claims a free Redis database number the way the test fixture
# does; starts the server in a temporary directory while holding the
# machine-wide lock of the fixed TLS port; then sends rounds of mutated
# queries on every route, malformed and split requests, aborted connections,
# TLS garbage and half-closed sockets, all on loopback. After each round the
# server must answer "/" promptly, its stderr must hold no sanitizer report,
# and its RSS, thread and descriptor counts are printed so that growth shows.
# Exits 1 on the first fault, 0 when every round passed. Bounded by --rounds
# and --seconds.
import argparse
import concurrent.futures as cf
import fcntl
import os
import random
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
TLS_PORT = 6348
DB = dict(host=os.environ.get("SSP_TEST_DB_HOST", "127.0.0.1"), port=os.environ.get("SSP_TEST_DB_PORT", "13306"),
          user=os.environ.get("SSP_TEST_DB_USER", "root"))
REDIS_PORT = int(os.environ.get("SSP_TEST_REDIS_PORT", "16379"))
ROUTES = ["/", "/asyncjs", "/async", "/ajs", "/iframe", "/video", "/audio", "/outstream", "/vastxml",
          "/request_sdk", "/cookiesync", "/testresponse", "/loaderio-tok.txt"]
SANITIZER = re.compile(rb"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:|"
                       rb"ThreadSanitizer|panic serving|terminate called")

# ---------------------------------------------------------------- fixtures

BROKEN_COMMENTS = [
    None, "", "x", "N;", "b:1;", "i:3;", "i:99999999999999999999999;", "d:1e999;", "d:NAN;",
    'a:1:{s:8:"app_type";i:3;', 'a:1:{s:8:"app_type";s:1:"3"', 'a:999999999:{}', 'a:-1:{}',
    's:99999999999:"x";', 's:-1:"";', 'a:1:{s:-1:"app_type";i:3;}', 'a:1:{s:8:"app_type";d:1e999;}',
    'a:1:{s:8:"app_type";d:-0.0e-99999;}', 'a:1:{s:8:"app_type";i:-9223372036854775809;}',
    'a:1:{s:8:"app_type";b:1;}', 'a:1:{s:8:"app_type";N;}', 'a:1:{s:8:"app_type";a:1:{i:0;i:3;}}',
    'O:8:"stdClass":1:{s:8:"app_type";i:3;}', 'C:3:"Foo":5:{hello}', 'C:3:"Foo":999:{x}', 'r:1;', 'R:-5;',
    'a:2:{s:8:"app_type";i:3;s:8:"app_type";i:1;}', 'a:1:{S:8:"app_type";i:3;}', 'a:1:{S:8:"app\\7";i:3;}',
    'a:1:{S:3:"\\zz";i:3;}', 'a:1:{i:0;' * 6000, 'a:1:{s:8:"app_type";' * 3000 + 'i:3;',
    'a:1:{s:8:"app_type";i:3;}' + "\xff" * 50, "\x00\x01\x02\xfe", 'a:1:{s:8:"app_type";s:40000:"' + "3" * 40000 + '";}',
    'a:1:{s:8:"app_type";i:+-3;}', 'a:1:{s:8:"app_type";i:;}', 'a:1:{s:8:"app_type";d:.;}', 'a:1:{s:8:"app_type";d:1e;}',
    'a:1:{s:8:"app_type";d:-;}', 'a:3:{s:8:"app_type";i:3;s:7:"app_url";s:5:"\xc3\x28ab";s:3:"cat";a:0:{}}',
]
DELIVERIES = ["0", "1", "6", "7", "10", "12", "-1", "2", "3", "99", "2147483647", "-2147483648"]
INVENTORIES = ["1", "2", "3", "0", "-1", "2147483647"]
EXTREMES = [
    {"width": "2147483647", "height": "-2147483648"},
    {"width": "-1", "height": "0", "zonetype": "-2147483648", "capping": "2147483647", "session_capping": "-1"},
    {"block": "2147483647", "inv_type": "-2147483648", "vidtype": "2147483647"},
    {"prepend": "<" * 20000, "append": "\\'\"\n\r\u2028" * 2000, "passbacktag": "\x00\xff</script>" * 1000},
    {"ssp_buyer": "1,2,,x,-1,99999999999999999999", "reward": "1e99", "amount": "-0x10", "position": "\x00"},
    {"layout": "{", "infeedads": "[", "infeedpos": "-1", "adposition": "NaN", "adinterval": "9" * 300},
    {"zonename": None, "width": None, "height": None, "delivery": None, "inventory_type": None, "passbacktag": None},
]
ZONE_IDS_SPECIAL = ["9223372036854775807", "1"]


def sql_quote(v):
    if v is None:
        return b"NULL"
    b = v.encode("utf-8", "surrogateescape") if isinstance(v, str) else v
    b = b.replace(b"\\", b"\\\\").replace(b"'", b"\\'").replace(b"\x00", b"\\0")
    return b"'" + b + b"'"


def mariadb(db, sql):
    cmd = ["mariadb", "--protocol=tcp", "-h" + DB["host"], "-P" + DB["port"], "-u" + DB["user"], "--binary-mode"]
    if db:
        cmd.append(db)
    subprocess.run(cmd, input=sql, check=True)


def load_fixtures(db, prefix):
    env = dict(os.environ)
    subprocess.run(["bash", os.path.join(SRC, "tests/fixtures/load_schema.sh"), db, prefix], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    rows = []
    zid = 1
    good = 'a:2:{s:8:"app_type";i:3;s:7:"app_url";s:0:"";}'
    app = 'a:1:{s:8:"app_type";i:1;}'
    for d in DELIVERIES:
        for inv in INVENTORIES:
            for comments in (good, app):
                rows.append((zid, comments, {"delivery": d, "inventory_type": inv,
                                             "passbacktag": "<b>z%d</b>" % zid if d != "6" else "<VAST version=\"2.0\"></VAST>"}))
                zid += 1
    for c in BROKEN_COMMENTS:
        for d in ("1", "0", "6", "10"):
            rows.append((zid, c, {"delivery": d}))
            zid += 1
    for e in EXTREMES:
        for d in ("1", "0", "6", "10", "12", "7"):
            cols = {"delivery": d}
            cols.update(e)
            rows.append((zid, good if zid % 2 else app, cols))
            zid += 1
    rows.append((9223372036854775807, good, {"delivery": "1"}))
    out = []
    for i, comments, cols in rows:
        out.append(b"INSERT INTO `%saffiliates` (affiliateid,name,comments) VALUES (%d,'pub',%s);"
                   % (prefix.encode(), i, sql_quote(comments)))
        names = ["zoneid", "affiliateid", "zonename"] + list(cols)
        vals = [str(i).encode(), str(i).encode(), b"'zone'"] + [sql_quote(v) for v in cols.values()]
        if "zonename" in cols:
            names, vals = names[:2] + names[3:], vals[:2] + vals[3:]
        out.append(b"INSERT INTO `%szones` (%s) VALUES (%s);"
                   % (prefix.encode(), b",".join(n.encode() for n in names), b",".join(vals)))
    out += book_banners(prefix, [r[0] for r in rows])
    mariadb(db, b"\n".join(out) + b"\n")
    return zid


# Banners of every storage type and kind, with hostile stored values, booked in
# turn on the zones so that selection and every renderer run.
BANNER_KINDS = [
    {"storagetype": "web", "filename": "a.png", "width": "300", "height": "250"},
    {"storagetype": "sql", "filename": "'\"<", "contenttype": "\x00"},
    {"storagetype": "url", "imageurl": "javascript:'", "url": "http://l.example/?a=1&b=<"},
    {"storagetype": "txt", "bannertext": "\u2028</script>" * 500, "append": "A", "prepend": "P"},
    {"storagetype": "html", "htmltemplate": "<div>" * 3000},
    {"storagetype": "html", "filename": "bundle", "url": "x"},
    {"storagetype": "", "width": "-3", "height": "-3"},
    {"storagetype": "", "width": "-2", "height": "-2"},
    {"storagetype": "", "width": "-21", "height": "-21", "parameters": 'a:2:{s:8:"vid_type";s:8:"Internal";s:5:"title";s:3:"<t>";}'},
    {"storagetype": "html", "width": "-12", "height": "-12",
     "parameters": 'a:3:{s:5:"title";s:3:"Hi!";s:12:"data_objects";s:9:"{\"1\":[1]}";s:8:"filename";a:0:{}}'},
    {"storagetype": "html", "width": "-12", "height": "-12", "parameters": 'a:1:{i:0;' * 3000},
    {"storagetype": "web", "compiledlimitation": "(" * 5000 + "VEX_checkTime_Date('x', '=='" },
    {"storagetype": "web", "compiledlimitation": "VEX_checkClient_Browser('Chrome|90', '==') or " * 300 + "true"},
]


def book_banners(prefix, zone_ids):
    p = prefix.encode()
    out = [b"INSERT INTO `%sclients` (clientid, clientname) VALUES (1, '\"<&>'), (2, NULL);" % p]
    for bid, zone in enumerate(zone_ids, start=1):
        kind = BANNER_KINDS[bid % len(BANNER_KINDS)]
        prio = ["5", "0", "-1", "-2", "99"][bid % 5]
        out.append(b"INSERT INTO `%scampaigns` (campaignid, clientid, priority, weight, capping, revenue) "
                   b"VALUES (%d, %d, %s, %d, %d, %s);" % (p, bid, 1 + bid % 2, prio.encode(), bid % 4, bid % 3,
                                                          b"NULL" if bid % 7 == 0 else b"999999.9999"))
        cols = {"bannerid": str(bid), "campaignid": str(bid), "weight": str(bid % 5), "url": "https://l.example/"}
        cols.update(kind)
        out.append(b"INSERT INTO `%sbanners` (%s) VALUES (%s);"
                   % (p, b",".join(k.encode() for k in cols), b",".join(sql_quote(v) for v in cols.values())))
        out.append(b"INSERT INTO `%sad_zone_assoc` (zone_id, ad_id) VALUES (%d, %d);" % (p, zone, bid))
        if kind.get("width") in ("-3", "-2"):
            out.append(b"INSERT INTO `%skelpbanner_vast_element` (banner_id, vast_type, ad_type, "
                       b"get_third_internal_type, vast_video_duration, vast_video_outgoing_filename, "
                       b"vast_companion_banner_id, vast_icon_filename) VALUES (%d, %d, %d, %d, %d, %s, %d, %s);"
                       % (p, bid, bid % 6, bid % 3, 1 + bid % 2, bid * 1000003, sql_quote("]]>" * 100),
                          bid - 1, sql_quote("a.b.c.jpg")))
    return out


# A bidder service that answers with hostile replies: valid ones of every kind,
# garbage, deep nesting, a huge body, wrong statuses and slow answers.
BIDDER_REPLIES = [
    (200, b'{"ads":{"1":{"id":"r1","adm":"<b>ad</b>","price":1,"burl":"http://b.example/?x=1"}}}', 0),
    (200, b'{"ads":{"1":{"id":"r\'2\"","adm":"<VAST version=\\"3.0\\"></VAST>","price":2}}}', 0),
    (200, b'{"ads":{"1":{"adm":"{\\"native\\":{\\"asset\\":[{\\"id\\":1,\\"title\\":{\\"text\\":\\"t\\"}}]}}"}}}', 0),
    (200, b'{"ads":{"1":{"adm":"{\\"asset\\":7}","price":-9223372036854775809}}}', 0),
    (200, b'{"ads":' + b'[' * 5000 + b']' * 5000 + b'}', 0),
    (200, b'{"ads":{"1":{"adm":' + b'"' + b'x' * 3000000 + b'"}}}', 0),
    (200, b'\xff\xfe garbage', 0),
    (204, b'', 0),
    (500, b'{}', 0),
    (200, b'{"ads":{"1":{"adm":"late"}}}', 1.0),
]


def start_bidder(rng, replies=BIDDER_REPLIES):
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(min(n, 1 << 24))
            status, body, delay = replies[rng.randrange(len(replies))]
            time.sleep(delay)
            try:
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            except OSError:
                pass

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


class RedisClaim:
    """Holds a Redis database number with the claim key the test fixture uses."""

    def __init__(self):
        self.owner = "soak-%d" % os.getpid()
        self.db = None
        for cand in range(15, 0, -1):
            if self._cmd(cand, "SET", "ssp_test_claim", self.owner, "NX", "EX", "900").startswith("+OK"):
                self.db = cand
                self._cmd(cand, "DEL", "zone_id_1")
                break
        if self.db is None:
            sys.exit("no free Redis database number")

    def _cmd(self, db, *args):
        s = socket.create_connection(("127.0.0.1", REDIS_PORT), timeout=3)
        def enc(*a):
            return b"*%d\r\n" % len(a) + b"".join(b"$%d\r\n%s\r\n" % (len(x), x) for x in (y.encode() for y in a))
        s.sendall(enc("SELECT", str(db)) + enc(*args))
        data = b""
        while data.count(b"\r\n") < 2:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.split(b"\r\n", 1)[1].decode(errors="replace")

    def refresh(self):
        self._cmd(self.db, "EXPIRE", "ssp_test_claim", "900")

    def release(self):
        self._cmd(self.db, "FLUSHDB")


# ---------------------------------------------------------------- server

class Server:
    def __init__(self, binary, settings, keep_stdout=True):
        self.keep_stdout = keep_stdout  # False: the trace goes to /dev/null (long runs write gigabytes)
        self.dir = tempfile.mkdtemp(prefix="ssp-soak-")
        os.makedirs(self.dir + "/log")
        os.makedirs(self.dir + "/js")
        shutil.copy(os.path.join(SRC, "js/async.js"), self.dir + "/js/async.js")
        subprocess.run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem"
                       " -out cert.pem -days 3 -subj /CN=localhost", shell=True, cwd=self.dir, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        settings = dict(settings)
        settings.update(app_port="127.0.0.1:%d" % self.port, key_CertFile=self.dir + "/cert.pem",
                        key_KeyFile=self.dir + "/key.pem", ZPPATH=self.dir,
                        file_commonpath="//127.0.0.1:%d" % self.port, file_asyncspc="/async")
        with open(self.dir + "/configuration.env", "w") as f:
            for k, v in settings.items():
                f.write("%s='%s'\n" % (k, v))
        self.binary = os.path.abspath(binary)
        self.proc = None
        self.lock = None

    def start(self):
        self.lock = open("/tmp/sspvireo-test-6348.lock", "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")  # quarantine_size_mb=8 makes RSS growth easier to read
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
        self.out = open(self.dir + "/stdout", "wb") if self.keep_stdout else subprocess.DEVNULL
        self.err = open(self.dir + "/stderr", "wb")
        self.proc = subprocess.Popen([self.binary], cwd=self.dir, stdout=self.out, stderr=self.err, env=env)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return False
            if probe(self.port) and probe(TLS_PORT):
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.lock:
            fcntl.flock(self.lock, fcntl.LOCK_UN)
            self.lock.close()
            self.lock = None

    def stderr(self):
        with open(self.dir + "/stderr", "rb") as f:
            return f.read()

    def stats(self):
        st = {}
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "Threads"):
                    st[k] = v.strip()
        st["fds"] = len(os.listdir("/proc/%d/fd" % self.proc.pid))
        return st


def probe(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


# ---------------------------------------------------------------- clients

def exchange(port, data, timeout=8.0, tls=False, tls_version=None, chunks=None, shut_wr=False, close_after=None):
    """Sends data (or the list chunks, one send each) and reads until close.
    Returns (bytes read, seconds, error text)."""
    t0 = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError as e:
        return b"", time.time() - t0, "connect: %s" % e
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            if tls_version:
                ctx.minimum_version = ctx.maximum_version = tls_version
            s = ctx.wrap_socket(s)
        for c in chunks if chunks is not None else [data]:
            s.sendall(c)
        if shut_wr and not tls:
            s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            if close_after is not None and len(got) >= close_after:
                break
            b = s.recv(65536)
            if not b:
                break
            got += b
        return got, time.time() - t0, ""
    except (OSError, ssl.SSLError) as e:
        return b"", time.time() - t0, type(e).__name__ + ": " + str(e)
    finally:
        try:
            s.close()
        except OSError:
            pass


def rst_close(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()


def req(target, headers=(), method=b"GET", version=b"HTTP/1.1", host=True):
    out = method + b" " + target + b" " + version + b"\r\n"
    if host:
        out += b"Host: 127.0.0.1\r\n"
    for h in headers:
        out += h + b"\r\n"
    return out + b"\r\n"


def rand_value(rng, zmax):
    pick = rng.randrange(20)
    if pick == 0:
        return b"A" * rng.choice([1000, 60000, 300000])
    if pick == 1:
        return rng.choice([b"-1", b"0", b"9223372036854775807", b"9223372036854775808", b"18446744073709551616",
                           b"1e99", b"-0", b"+5", b"0x10", b" 5", b"5 ", b"NaN", b"inf", b"5.5", b"%2B5"])
    if pick == 2:
        return b"|".join(str(rng.randrange(-2, zmax + 3)).encode() for _ in range(rng.choice([2, 50, 1000, 10000])))
    if pick == 3:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40))).replace(b" ", b"+").replace(b"\r", b"")\
            .replace(b"\n", b"")
    if pick == 4:
        return rng.choice([b"%", b"%z", b"%zz", b"%0", b"%00", b"%ff%fe", b"%c3%28", b"%e2%82", b"%ed%a0%80",
                           b"%f4%90%80%80", b"\xc3\x28", b"\xff", b"%25%", b"%u1234", b"%%%%"])
    if pick == 5:
        return b"http%3A%2F%2F" + b"a" * rng.randrange(1, 3000) + rng.choice([b"", b"%3A99999999", b"%5B%3A%3A1",
                                                                            b"%2F..%2F..", b"@evil"])
    if pick == 6:
        return b"vidxml" + str(rng.randrange(-5, 1000)).encode()
    return str(rng.randrange(-2, zmax + 3)).encode()


KEYS = [b"zoneid", b"zones", b"prefix", b"loc", b"referer", b"format", b"vast", b"xmlkey", b"cb", b"charset",
        b"source", b"width", b"height", b"ct0", b"bundle", b"app_name", b"ifa", b"ip", b"ua", b"dnt", b"lat",
        b"lon", b"gdpr", b"us_privacy", b"callback", b"id", b"uid", b"click", b"x", b"", b"put", b"expire",
        b"deviceSession", b"rand", b"adDuration", b"app_type"]


def rand_query(rng, zmax):
    parts = []
    for _ in range(rng.choice([1, 2, 4, 8, 200])):
        k = rng.choice(KEYS)
        if rng.random() < 0.1:
            parts.append(k)
        else:
            parts.append(k + b"=" + rand_value(rng, zmax))
    if rng.random() < 0.1:
        parts = parts * rng.choice([2, 50])
    sep = rng.choice([b"&", b"&", b"&", b";", b"&&"])
    q = sep.join(parts)
    if len(q) > 900000:
        q = q[:900000]
    return q


def rand_headers(rng):
    hs = []
    for _ in range(rng.randrange(0, 4)):
        pick = rng.randrange(12)
        if pick == 0:
            hs.append(b"Cookie: " + b"; ".join(b"c%d=%s" % (i, b"v" * rng.randrange(1, 200)) for i in range(rng.choice([5, 2000]))))
        elif pick == 1:
            hs.append(b"X-Forwarded-For: " + b", ".join(rng.choice([b"1.2.3.4", b"::1", b"999.1.1.1", b"x", b"",
                                                                     b"[::1]:80", b"unknown"]) for _ in range(rng.choice([1, 3, 5000]))))
        elif pick == 2:
            hs.append(b"User-Agent: " + rng.choice([b"Mozilla/5.0 (iPhone; CPU iPhone OS 99_99 like Mac OS X)",
                                                    b"\xff\xfe" * 100, b"(" * 5000, b"Mozilla/" + b"9" * 400,
                                                    b"Android " + b"1." * 3000]))
        elif pick == 3:
            hs.append(b"Referer: " + rng.choice([b"http://[::1", b"http://a.example:99999/", b"://", b"%zz",
                                                 b"http://" + b"a." * 20000, b"javascript:alert(1)"]))
        elif pick == 4:
            hs.append(b"X-Real-IP: " + rng.choice([b"", b"::ffff:1.2.3.4", b"1.2.3.4.5", b"a" * 3000]))
        elif pick == 5:
            hs.append(b"Accept-Language: " + rng.choice([b"*", b"en-US,en;q=0.9" * 500, b";q=x", b"\x00"]))
        elif pick == 6:
            hs.append(b"Origin: " + rng.choice([b"null", b"http://x", b"\xc3\x28"]))
        elif pick == 7:
            hs.append(b"Host: second.example")
        elif pick == 8:
            hs.append(b"Cookie: " + rng.choice([b"=", b";;;", b"a=\"b", b"%zz=%zz", b"dmp=" + b"9" * 5000]))
        else:
            hs.append(b"X-Junk-%d: %s" % (rng.randrange(100), b"y" * rng.randrange(0, 100)))
    return hs


MALFORMED = [
    b"GET / HTTP/1.1\nHost: x\n\n",
    b"GET / HTTP/1.1\r\nHost: x\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nX-Fold: a\r\n  b\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\nab",
    b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nhello\r\n0\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nhello",
    b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=\"x\r\nhello\r\n0\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nTrailer: " + b"t" * 200000 + b"\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + b"1\r\na\r\n" * 300000 + b"0\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
    b"GET / HTTP/9.9\r\nHost: x\r\n\r\n",
    b"GET / HTTP/0.9\r\n\r\n",
    b"GET /\r\n\r\n",
    b"GET / HTTP/1.0\r\n\r\n",
    b"GET  /  HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET\t/\tHTTP/1.1\r\nHost: x\r\n\r\n",
    b"get / HTTP/1.1\r\nHost: x\r\n\r\n",
    b"G\x00T / HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /\x00 HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /ajs?zoneid=1\x00 HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\x00y\r\n\r\n",
    b"GET / HTTP/1.1\r\nX\x00: y\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1\r\n: empty\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1\r\nNo-Colon\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost : x\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: \xff\xfe\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: " + b"h" * 70000 + b"\r\n\r\n",
    b"GET / HTTP/1.1\r\n" + b"H: v\r\n" * 100000 + b"\r\n",
    b"GET http://x.example/ajs?zoneid=1 HTTP/1.1\r\nHost: y\r\n\r\n",
    b"GET http://[::1/ajs HTTP/1.1\r\nHost: y\r\n\r\n",
    b"GET http:///ajs HTTP/1.1\r\n\r\n",
    b"GET http://user:pw@h:99999/a%zz HTTP/1.1\r\n\r\n",
    b"GET x:%zz HTTP/1.1\r\n\r\n",
    b"GET * HTTP/1.1\r\nHost: x\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
    b"CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: x\r\n\r\n",
    b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
    b"HEAD /ajs?zoneid=1 HTTP/1.1\r\nHost: x\r\n\r\n",
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    b"\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
    b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + b"\x00" * 200,
    b"GET /" + b"/" * 100000 + b"ajs HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /" + b"../" * 100000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /" + b"%2F" * 100000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /?" + b"&" * 500000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /?" + b"=" * 500000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /ajs?" + b"zoneid=1&" * 90000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /async?zones=" + b"|".join(b"%d" % i for i in range(1, 10001)) + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /async?zones=" + b"|" * 100000 + b"&prefix=" + b"p" * 1000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /async?zones=" + b"1|" * 100000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
]


def check_response(kind, got, secs, err, results):
    if err.startswith("connect"):
        results.append("%s %s" % (err, kind))
    if secs > 6.5 and not got and kind.startswith("malformed"):
        # Some of them are incomplete (a body shorter than its length, a
        # header block without its end): the server rightly waits for more.
        return
    if secs > 6.5:
        results.append("slow (%.1fs) %s: %r" % (secs, kind, got[:80]))
    if got and not got.startswith(b"HTTP/1.1 ") and not got.startswith(b"HTTP/1.0 "):
        results.append("not HTTP %s: %r" % (kind, got[:80]))
    m = re.match(rb"HTTP/1\.[01] (\d+)", got)
    if m and int(m.group(1)) >= 500 and int(m.group(1)) != 503:
        results.append("status %s %s" % (m.group(1).decode(), kind))


def batch_queries(port, rng, zmax, n, pool):
    futs = []
    kinds = []
    for _ in range(n):
        route = rng.choice(ROUTES).encode()
        target = route + b"?" + rand_query(rng, zmax)
        if rng.random() < 0.05:
            target = route + rng.choice([b"", b"?", b"??", b"?#frag", b"#x?y", b"?%"])
        data = req(target.replace(b" ", b"+").replace(b"\r", b"").replace(b"\n", b""), rand_headers(rng))
        kinds.append("query %r" % target[:120])
        mode = rng.randrange(10)
        if mode == 0:
            chunks = [data[i:i + 1] for i in range(min(len(data), 400))] + [data[400:]] if len(data) > 400 \
                else [data[i:i + 1] for i in range(len(data))]
            futs.append(pool.submit(exchange, port, None, chunks=[c for c in chunks if c]))
        elif mode == 1:
            futs.append(pool.submit(exchange, port, data, shut_wr=True))
        elif mode == 2:
            futs.append(pool.submit(exchange, TLS_PORT, data, tls=True))
        elif mode == 3:
            futs.append(pool.submit(exchange, port, data + data + req(b"/")))
        else:
            futs.append(pool.submit(exchange, port, data))
    return list(zip(futs, kinds))


def batch_malformed(port, pool):
    futs = []
    for m in MALFORMED:
        futs.append((pool.submit(exchange, port, m), "malformed %r" % m[:60]))
        futs.append((pool.submit(exchange, port, m, shut_wr=True), "malformed+shut %r" % m[:60]))
        if len(m) < 400:
            futs.append((pool.submit(exchange, port, None, chunks=[m[i:i + 1] for i in range(len(m))]),
                         "malformed split %r" % m[:60]))
        futs.append((pool.submit(exchange, TLS_PORT, m, tls=True), "malformed tls %r" % m[:60]))
    return futs


def abort_client(port, rng, tls):
    """Connects and drops the connection at a random point."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        data = req(b"/ajs?zoneid=%d&loc=http%%3A%%2F%%2Fa.example" % rng.randrange(1, 60), rand_headers(rng))
        if tls:
            pick = rng.randrange(8)
            if pick == 0:
                s.sendall(os.urandom(rng.randrange(1, 3000)))
            elif pick == 1:
                s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(rng.randrange(0, 400)))
            elif pick in (2, 3, 4, 6, 7):
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                if pick == 2:
                    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
                try:
                    t = ctx.wrap_socket(s)
                    if pick == 3:
                        t.sendall(data[:rng.randrange(1, len(data))])
                    elif pick == 4:
                        t.sendall(data)
                        t.recv(rng.randrange(1, 100))
                    elif pick == 6:
                        # the request one byte a record, then close_notify before the answer
                        for i in range(len(data)):
                            t.sendall(data[i:i + 1])
                        t = t.unwrap()
                    elif pick == 7:
                        t.sendall(data)
                        t.sendall(os.urandom(rng.randrange(1, 500)))  # application data after the request
                    s = t
                except (OSError, ssl.SSLError):
                    pass
            if rng.random() < 0.5:
                rst_close(s)
            else:
                s.close()
            return
        pick = rng.randrange(5)
        if pick == 0:
            pass
        elif pick == 1:
            s.sendall(data[:rng.randrange(1, len(data))])
        elif pick == 2:
            s.sendall(data)
            s.recv(rng.randrange(1, 50))
        elif pick == 3:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"z" * rng.randrange(0, 50000))
        else:
            s.sendall(data)
        if rng.random() < 0.6:
            rst_close(s)
        else:
            s.close()
    except OSError:
        pass


def large_response_abort(port, rng):
    # a big response read slowly, then reset mid-way
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(req(b"/async?prefix=p&zones=" + b"|".join(b"%d" % rng.randrange(1, 200) for _ in range(3000))))
    try:
        s.recv(100)
    except OSError:
        pass
    rst_close(s)


def health(server, port):
    t0 = time.time()
    got, secs, err = exchange(port, req(b"/"), timeout=3)
    ok = got.startswith(b"HTTP/1.1 200") and secs < 2
    got2, secs2, err2 = exchange(TLS_PORT, req(b"/"), timeout=3, tls=True)
    ok = ok and got2.startswith(b"HTTP/1.1 200") and secs2 < 2
    return ok, "plain %.2fs %r %s / tls %.2fs %r %s" % (secs, got[:20], err, secs2, got2[:20], err2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(SRC, "build/sspvireo"))
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--seconds", type=int, default=240)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--queries", type=int, default=600)
    ap.add_argument("--aborts", type=int, default=1500)
    ap.add_argument("--keep", action="store_true", help="keep the database and directory")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    dbname = "ssp_soak_%d" % os.getpid()
    zmax = load_fixtures(dbname, "kp_")
    redis = RedisClaim()
    bidder = start_bidder(random.Random(rng.random()))
    settings = dict(database_type="mysql", database_protocol="tcp", database_host=DB["host"],
                    database_port=DB["port"], database_username=DB["user"], database_password="",
                    database_name=dbname, table_prefix="kp_", redis_host="127.0.0.1", redis_port=str(REDIS_PORT),
                    redis_db=str(redis.db), var_product="sspv", webpath_delivery="http://d.example/delivery",
                    webpath_deliverySSL="https://d.example/delivery", loadtest_prefix="loaderio", loadtest_token="tok",
                    vastxml_partner_origin="https://p.example", dmp_cookiename="dmp",
                    geommdb_filepath="/nonexistent.mmdb", webpath_protocol="http://",
                    ssp_mainpath="http://127.0.0.1:%d/bid" % bidder.server_address[1], ssp_maxwait="300",
                    app_host="127.0.0.1", webpath_images="i.example", webpath_admin="a.example", app_name="soak")
    server = Server(a.binary, settings)
    faults = []
    deadline = time.time() + a.seconds
    try:
        if not server.start():
            faults.append("server did not start: %r" % server.stderr()[-2000:])
            return
        port = server.port
        print("server pid %d port %d dir %s db %s redis %d" % (server.proc.pid, port, server.dir, dbname, redis.db))
        print("start", server.stats())
        with cf.ThreadPoolExecutor(24) as pool:
            for rnd in range(a.rounds):
                if time.time() > deadline:
                    break
                redis.refresh()
                results = []
                futs = batch_queries(port, rng, zmax, a.queries, pool)
                if rnd % 2 == 0:
                    futs += batch_malformed(port, pool)
                for f, kind in futs:
                    try:
                        got, secs, err = f.result(timeout=30)
                    except cf.TimeoutError:
                        results.append("client hung: " + kind)
                        continue
                    check_response(kind, got, secs, err, results)
                ab = [pool.submit(abort_client, port if i % 3 else TLS_PORT, random.Random(rng.random()), i % 3 == 0)
                      for i in range(a.aborts)]
                ab += [pool.submit(large_response_abort, port, random.Random(rng.random())) for _ in range(30)]
                for f in ab:
                    try:
                        f.result(timeout=30)
                    except Exception as e:  # noqa: BLE001
                        results.append("abort client: %r" % e)
                time.sleep(1.5)  # lingering closes end
                ok, text = health(server, port)
                err = server.stderr()
                san = SANITIZER.search(err)
                alive = server.proc.poll() is None
                stats = server.stats() if alive else {}
                print("round %d: alive=%s healthy=%s stats=%s notes=%d" % (rnd, alive, ok, stats, len(results)))
                for r in results[:15]:
                    print("   ", r)
                if not alive or not ok or san:
                    faults.append("round %d: alive=%s health=%s" % (rnd, alive, text))
                    if san:
                        at = san.start()
                        faults.append(err[max(0, at - 200):at + 6000].decode(errors="replace"))
                    break
    finally:
        server.stop()
        tail = server.stderr()[-3000:]
        redis.release()
        if not a.keep:
            mariadb(None, ("DROP DATABASE IF EXISTS `%s`;" % dbname).encode())
            shutil.rmtree(server.dir, ignore_errors=True)
        if faults:
            print("FAULTS:")
            for f in faults:
                print(f)
            print("stderr tail:", tail.decode(errors="replace"))
            sys.exit(1)
        print("no faults")


if __name__ == "__main__":
    main()
