# What the live board's tests share: a throwaway PostgreSQL cluster with the central schema
# and its three roles, stores written through the station's record calls, qcship and
# qcreport run as the real programs, a real qcboard, and Debian's Chromium driven by
# Selenium with a folder for the screenshots.
import ctypes
import glob
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def until(timeout_s, pred, step=0.05):
    """Polls pred() until it is true: its value, or None after timeout_s."""
    end = time.monotonic() + timeout_s
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= end:
            return None
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent(sig):
    def prep():
        os.setsid()
        _libc.prctl(_PR_SET_PDEATHSIG, sig)

    return prep


class Env:
    """The binaries of the build, from the command line of the test."""

    def __init__(self, bindir, srcdir, logdir):
        self.bindir, self.srcdir, self.logdir = bindir, srcdir, logdir
        os.makedirs(logdir, exist_ok=True)

    def bin(self, name):
        p = os.path.join(self.bindir, name)
        check(os.access(p, os.X_OK), f"{p} is missing: build it first")
        return p


# ---- the database ----------------------------------------------------------------------


class PgCluster:
    """initdb into a folder owned by postgres, the server as a child that gets SIGQUIT
    when this process dies, loopback on a free port; roles qc_owner, qcship and qcreport
    with random passwords in a password file."""

    def __init__(self, parent="/tmp"):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"), key=lambda p: int(p.split("/")[4]))
        check(bins, "no PostgreSQL server under /usr/lib/postgresql (scripts/install-deps.sh installs it)")
        self.bindir = os.path.dirname(bins[-1])
        pw = pwd.getpwnam("postgres")
        self.uid, self.gid = pw.pw_uid, pw.pw_gid
        self.dir = tempfile.mkdtemp(prefix="qcpg-", dir=parent)
        os.chown(self.dir, self.uid, self.gid)
        self.proc = None
        self.port = 0
        self.passwords = {}
        self.passfile = os.path.join(self.dir, "pgpass")
        self.databases = 0
        self.enrolled = set()

    def _as_postgres(self):
        uid, gid = self.uid, self.gid

        def prep():
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            os.setsid()
            _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGQUIT)

        return prep

    def start(self):
        with open(os.path.join(self.dir, "initdb.log"), "w") as log:
            r = subprocess.run([self.bindir + "/initdb", "-D", self.dir + "/data", "-U", "postgres",
                                "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync"],
                               stdout=log, stderr=log, preexec_fn=self._as_postgres())
        check(r.returncode == 0, f"initdb failed; see {self.dir}/initdb.log")
        for _ in range(5):
            self.port = free_port()
            if self.resume():
                break
        else:
            raise Fail(f"postgres did not start; see {self.dir}/server.log")
        self.passwords = {u: "pw" + secrets.token_hex(12) for u in ("qc_owner", "qcship", "qcreport")}
        self.sql("postgres", "; ".join(f"CREATE ROLE {u} LOGIN PASSWORD '{p}'" for u, p in self.passwords.items()))
        with open(os.open(self.passfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            for u, p in self.passwords.items():
                f.write(f"127.0.0.1:*:*:{u}:{p}\n")
        return self

    def resume(self, durable=False, extra=()):
        """Starts the server on its port again (after halt); False when it did not come up."""
        log = open(os.path.join(self.dir, "server.log"), "a")
        self.proc = subprocess.Popen([self.bindir + "/postgres", "-D", self.dir + "/data", "-p", str(self.port),
                                      "-c", "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + self.dir,
                                      "-c", "fsync=" + ("on" if durable else "off"), "-c", "max_connections=100",
                                      *extra],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=self._as_postgres())
        log.close()
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                self.proc = None
                return False
            r = subprocess.run([self.bindir + "/pg_isready", "-q", "-h", self.dir, "-p", str(self.port)])
            if r.returncode == 0:
                return True
            time.sleep(0.05)
        return False

    def halt(self):
        """A clean stop (fast shutdown: the server ends every session), and waits."""
        if self.proc:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(timeout=60)
            self.proc = None

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGQUIT)
            self.proc.wait(timeout=60)
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def psql(self, db, args, **kw):
        return subprocess.run([self.bindir + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-At", "-h", self.dir,
                               "-p", str(self.port), "-U", "postgres", "-d", db, *args],
                              capture_output=True, text=True, **kw)

    def sql(self, db, text):
        r = self.psql(db, ["-c", text])
        check(r.returncode == 0, f"psql: {r.stderr.strip()}")
        return r.stdout

    def tcp(self, db, user):
        """A connection string for the role, without its password (PGPASSFILE gives it)."""
        return f"host=127.0.0.1 port={self.port} dbname={db} user={user} sslmode=disable"

    def env(self):
        e = dict(os.environ)
        e["PGPASSFILE"] = self.passfile
        e.pop("PGPASSWORD", None)
        return e

    def new_factory(self, env):
        """A new database with the central schema made by qcship --init and the rights of
        ship/grants.sql; its name."""
        self.databases += 1
        db = f"qc{self.databases}"
        self.sql("postgres", f"CREATE DATABASE {db} OWNER qc_owner")
        e = self.env()
        e["QCSHIP_DATABASE"] = self.tcp(db, "qc_owner")
        r = subprocess.run([env.bin("qcship"), "--init"], env=e, capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, f"qcship --init: {r.stderr.strip()}")
        r = self.psql(db, ["-f", os.path.join(env.srcdir, "ship/grants.sql")])
        check(r.returncode == 0, f"grants.sql: {r.stderr.strip()}")
        return db


# ---- stores, qcship, qcreport -------------------------------------------------------------


def write_passes(env, store, **opts):
    """One run of passes through the station's record calls (tests/board/board_writer)."""
    args = [env.bin("board_writer"), store]
    for k, v in opts.items():
        flag = "--" + k.replace("_", "-")
        if v is True:
            args.append(flag)
        else:
            args += [flag, str(v)]
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, f"board_writer: {r.stderr.strip()}")


def station_id(store):
    con = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
    try:
        return con.execute("SELECT station_id FROM runs LIMIT 1").fetchone()[0]
    finally:
        con.close()


def enroll(pg, db, sid):
    """The shipping role of one station (st_ID, bound to it by qc.enroll), its password in
    the password file as the shipper's settings would give it; the role's name."""
    role = "st_" + sid
    if (db, sid) not in pg.enrolled:
        check(re.fullmatch(r"[0-9a-f]{32}", sid), f"not a station id: {sid!r}")
        pw = pg.passwords["qcship"]
        pg.sql(db, f"SELECT qc.enroll('{role}', '{sid}', NULL, NULL, NULL, false); ALTER ROLE {role} PASSWORD '{pw}'")
        with open(pg.passfile, "a") as f:
            f.write(f"127.0.0.1:*:*:{role}:{pw}\n")
        pg.enrolled.add((db, sid))
    return role


def ship(env, pg, db, store):
    """qcship --once with the station's own role: every finished record of the store is in
    the database when it returns."""
    e = pg.env()
    e["QCSHIP_DATABASE"] = pg.tcp(db, enroll(pg, db, station_id(store)))
    r = subprocess.run([env.bin("qcship"), "--store", store, "--once"], env=e, capture_output=True, text=True,
                       timeout=60)
    check(r.returncode == 0, f"qcship --once: {r.stderr.strip()}")


def qcreport(env, source, *args, pg=None, tz="UTC"):
    """qcreport on a store (a path) or the factory (a connection string with pg given)."""
    e = pg.env() if pg else dict(os.environ)
    where = ["--central", source] if pg else ["--store", source]
    r = subprocess.run([env.bin("qcreport"), *where, "--tz", tz, *args], env=e, capture_output=True, text=True,
                       timeout=60)
    check(r.returncode == 0, f"qcreport {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


# ---- qcboard -----------------------------------------------------------------------------


class Board:
    """A real qcboard on 127.0.0.1 and a free port, its standard error in the log folder."""

    def __init__(self, env, name, source_args, pg=None, extra=()):
        self.env, self.port = env, free_port()
        self.log = os.path.join(env.logdir, name + ".qcboard.log")
        e = pg.env() if pg else dict(os.environ)
        e["TZ"] = "UTC"
        self.args = [env.bin("qcboard"), *source_args, "--listen", f"127.0.0.1:{self.port}", "--tz", "UTC", *extra]
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(self.args, env=e, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         preexec_fn=_die_with_parent(signal.SIGTERM))
        self.base = f"http://127.0.0.1:{self.port}"
        up = until(20, lambda: self.proc.poll() is not None or self.get("/healthz")[0] in (200, 503))
        check(up and self.proc.poll() is None, f"qcboard did not come up: {self.tail()}")

    def tail(self):
        try:
            with open(self.log) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def get(self, path, method="GET"):
        """(status, body as text, headers); status 0 when nothing answered."""
        req = urllib.request.Request(self.base + path, method=method)
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, r.read().decode("utf-8", "replace"), dict(r.headers)
        except urllib.error.HTTPError as h:
            return h.code, h.read().decode("utf-8", "replace"), dict(h.headers)
        except (urllib.error.URLError, ConnectionError, socket.timeout, TimeoutError):
            return 0, "", {}

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


# ---- the browser -------------------------------------------------------------------------


class Browser:
    """Debian's Chromium, headless, through Debian's chromedriver (no browser or driver of
    Selenium's own is fetched); screenshots go to the test's log folder."""

    def __init__(self, env, name):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.shots = os.path.join(env.logdir, name)
        shutil.rmtree(self.shots, ignore_errors=True)  # this run's screenshots alone
        os.makedirs(self.shots)
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--disable-extensions", "--no-first-run", "--window-size=1920,1080",
                  f"--user-data-dir={tempfile.mkdtemp(prefix='qcboard-chromium-')}"):
            opts.add_argument(a)
        self.profile = [a for a in opts.arguments if a.startswith("--user-data-dir=")][0].split("=", 1)[1]
        service = Service(executable_path="/usr/bin/chromedriver", log_path=os.path.join(self.shots, "chromedriver.log"))
        self.d = webdriver.Chrome(service=service, options=opts)
        self.d.set_page_load_timeout(20)
        self.d.set_script_timeout(10)

    def viewport(self, width, height, mobile=None):
        """The window in CSS pixels, as a phone's (below 600 px: a page without a viewport
        meta tag is then laid out 980 px wide, as a phone does) or a wall screen's."""
        self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1,
                                "mobile": width < 600 if mobile is None else mobile})

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def shot(self, label):
        path = os.path.join(self.shots, re.sub(r"[^A-Za-z0-9_.-]", "_", label) + ".png")
        self.d.save_screenshot(path)
        return path

    def overflow(self):
        """How far the page is wider than its window (0 when it fits)."""
        return self.js("return Math.max(document.documentElement.scrollWidth, document.body.scrollWidth)"
                       " - document.documentElement.clientWidth")

    def text(self):
        return self.js("return document.body ? document.body.innerText : ''")

    def quit(self):
        try:
            self.d.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def promtool_check(text, logpath):
    """promtool check metrics on the text: (accepted, what promtool said)."""
    with open(logpath, "w") as f:
        f.write(text)
    r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    return r.returncode == 0, (r.stdout + r.stderr).strip()


# ---- running the cases -------------------------------------------------------------------


def main(cases):
    """test_x.py BINDIR SRCDIR LOGDIR CASE: runs one case, prints its verdict, exit 1 on failure."""
    if len(sys.argv) != 5 or sys.argv[4] not in cases:
        print(f"usage: {sys.argv[0]} BINDIR SRCDIR LOGDIR CASE ({'|'.join(cases)})", file=sys.stderr)
        sys.exit(2)
    name = sys.argv[4]
    env = Env(sys.argv[1], sys.argv[2], os.path.join(sys.argv[3], name))
    start = time.monotonic()
    try:
        cases[name](env)
    except Fail as f:
        print(f"FAILED {name}: {f}  (logs and screenshots in {env.logdir})")
        sys.exit(1)
    print(f"passed {name} in {time.monotonic() - start:.1f} s (logs and screenshots in {env.logdir})")
