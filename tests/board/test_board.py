# The live board seen as a person and a monitoring system see it: a real qcboard on a real
# store and a real throwaway cluster, read by Debian's Chromium through Selenium (live
# updates, widths at 1920 and 375 px, device strings as text), /metrics through promtool
# and against qcreport's figures, and the database stopped and started under it.
# Run by ctest: test_board.py BINDIR SRCDIR LOGDIR CASE.
import os
import re
import time

from boardlib import (Board, Browser, Fail, PgCluster, check, main, promtool_check, qcreport, ship, station_id,
                      until, write_passes)

HOSTILE = "<script>alert(1)</script>"
WIDTHS = ((1920, 1080), (375, 812))


def summary_rows(text):
    """qcreport summary's figures: {period: (passes, fails, units, passed, yield, first-pass)}."""
    rows = {}
    for line in text.splitlines():
        m = re.match(r"^(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\S+)\s+(\S+)\s*$", line)
        if m:
            rows[m.group(1)] = m.groups()[1:]
    return rows


class Factory:
    """A cluster with one factory database and a folder of stores, cleaned up at the end."""

    def __init__(self, env):
        self.env = env
        self.pg = PgCluster().start()
        self.db = self.pg.new_factory(env)
        self.dir = os.path.join(env.logdir, "stores")
        os.makedirs(self.dir, exist_ok=True)
        for f in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, f))

    def store(self, name):
        return os.path.join(self.dir, name + ".db")

    def report_conn(self):
        return self.pg.tcp(self.db, "qcreport")

    def board(self, name, extra=()):
        return Board(self.env, name, ["--central", self.report_conn()], pg=self.pg, extra=extra)

    def close(self):
        self.pg.stop()


def with_factory(fn):
    def run(env):
        f = Factory(env)
        try:
            fn(env, f)
        finally:
            f.close()

    return run


# ---- the harness itself, without qcboard ---------------------------------------------------


@with_factory
def harness(env, f):
    """The pieces every case stands on: stores shipped into the cluster read back by qcreport
    with the same figures on both sides, and the browser at both widths on a real page of
    the system (qcreport's own HTML report), with its screenshots."""
    a, b = f.store("a"), f.store("b")
    write_passes(env, a, passes=12, fail_every=4)
    write_passes(env, b, passes=5, fail_every=2, given="02A000100001", carried="00FF00100001")
    for s in (a, b):
        ship(env, f.pg, f.db, s)
    central = summary_rows(qcreport(env, f.report_conn(), "summary", pg=f.pg))
    local_a = summary_rows(qcreport(env, a, "summary"))
    check(local_a["total"] == ("12", "3", "12", "9", "75.0%", "75.0%"), f"store a: {local_a}")
    check(central["total"][:4] == ("17", "5", "17", "12"), f"factory: {central}")
    one = summary_rows(qcreport(env, f.report_conn(), "--station", station_id(a), "summary", pg=f.pg))
    check(one == local_a, f"station a in the factory {one} against its store {local_a}")
    page = os.path.join(env.logdir, "report.html")
    qcreport(env, a, "html", page)
    br = Browser(env, "harness")
    try:
        for w, h in WIDTHS:
            br.viewport(w, h)
            br.d.get("file://" + page)
            br.shot(f"qcreport-html-{w}")
            check("Times in UTC" in br.text(), f"the report page did not load at {w} px")
            check(br.js("return window.innerWidth") == w, f"the page is not laid out {w} px wide")
            check(br.overflow() == 0, f"qcreport's page is {br.overflow()} px wider than a {w} px window")
    finally:
        br.quit()


# ---- qcboard -----------------------------------------------------------------------------


def station_cell(br, sid, head="Passes today"):
    """The text of one cell (by its column's head) of a station's row on the factory page,
    None while the page has no row for the station."""
    return br.js("""
        const [id, head] = arguments;
        for (const a of document.querySelectorAll('a[href^="/station/"]')) {
            if (a.getAttribute('href').slice(9).replace(/-/g, '') !== id) continue;
            const row = a.closest('tr');
            const cell = row && row.querySelector('td[data-h="' + head + '"]');
            return cell ? cell.innerText.trim() : (row ? row.innerText : null);
        }
        return null;""", sid, head)


def station_row(br, sid):
    return station_cell(br, sid, "Station")


@with_factory
def live(env, f):
    """A record reaching the database shows on the open factory page within 2 s, and on the
    station's page, in place: no reload (a mark left in the page survives) and the scroll
    position kept."""
    stores = [f.store(f"s{i}") for i in range(6)]
    for i, s in enumerate(stores):
        write_passes(env, s, passes=3, given=f"02A0000{i}0001", carried=f"00FF000{i}0001")
        ship(env, f.pg, f.db, s)
    target, sid = stores[-1], station_id(stores[-1])
    board = f.board("live")
    br = Browser(env, "live")
    try:
        br.viewport(375, 400)  # a phone held up: the page scrolls
        br.d.get(board.base + "/")
        check(until(5, lambda: station_row(br, sid)), f"no row for station {sid} on the factory page")
        before = station_cell(br, sid)
        check(before == "3", f"the row does not show its 3 passes today: {before!r}")
        br.js("window.__qcMark = 'still here'; window.scrollTo(0, document.documentElement.scrollHeight);")
        y = br.js("return window.scrollY")
        check(y > 0, "the factory page does not scroll at 375x400: no scroll position to keep")
        br.shot("before")
        write_passes(env, target, passes=4, given="02A000500100", carried="00FF00500100")
        ship(env, f.pg, f.db, target)
        shipped = time.monotonic()
        changed = until(2.0, lambda: station_cell(br, sid) == "7", step=0.02)
        took = time.monotonic() - shipped
        br.shot("after")
        check(changed, f"the row did not show 7 passes within 2 s: {station_cell(br, sid)!r}")
        print(f"the factory page showed the record {took:.2f} s after it reached the database")
        check(br.js("return window.__qcMark") == "still here", "the page was reloaded")
        check(br.js("return window.scrollY") == y, f"scroll position {y} lost: now {br.js('return window.scrollY')}")
        # The station's own page: its last boards take the new one in place too.
        br.d.get(board.base + "/station/" + sid)
        check(until(5, lambda: "00FF00500103" in br.text()), "the station page lacks its last board")
        br.js("window.__qcMark = 'still here'; window.scrollTo(0, document.documentElement.scrollHeight);")
        y = br.js("return window.scrollY")
        write_passes(env, target, passes=1, given="02A000500200", carried="00FF00500200")
        ship(env, f.pg, f.db, target)
        shipped = time.monotonic()
        changed = until(2.0, lambda: "00FF00500200" in br.text(), step=0.02)
        br.shot("station-after")
        check(changed, "the station page did not show the new board within 2 s")
        print(f"the station page showed the record {time.monotonic() - shipped:.2f} s after it reached the database")
        check(br.js("return window.__qcMark") == "still here", "the station page was reloaded")
        check(br.js("return window.scrollY") == y, "the station page lost its scroll position")
    finally:
        br.quit()
        board.stop()


def store_live(env):
    """With --store, a pass the station writes shows on the open factory page within 2 s."""
    store = os.path.join(env.logdir, "line.db")
    for p in (store, store + "-wal", store + "-shm"):
        if os.path.exists(p):
            os.remove(p)
    write_passes(env, store, passes=2)
    board = Board(env, "store_live", ["--store", store])
    br = Browser(env, "store_live")
    try:
        br.d.get(board.base + "/")
        sid = station_id(store)
        check(until(5, lambda: station_cell(br, sid) == "2"), f"no row with 2 passes: {br.text()!r}")
        br.js("window.__qcMark = 1")
        write_passes(env, store, passes=1, given="02A000000100", carried="00FF00000100")
        written = time.monotonic()
        changed = until(2.0, lambda: station_cell(br, sid) == "3", step=0.02)
        br.shot("after")
        check(changed, f"the row did not show 3 passes within 2 s: {station_cell(br, sid)!r}")
        print(f"the factory page showed the pass {time.monotonic() - written:.2f} s after the station wrote it")
        check(br.js("return window.__qcMark") == 1, "the page was reloaded")
    finally:
        br.quit()
        board.stop()


def add_overlap_and_conflict(env, f):
    """Two stations whose ranges overlap and who give one address twice, one with hostile
    device strings: every page then has something to show."""
    a, b = f.store("a"), f.store("b")
    write_passes(env, a, passes=8, fail_every=3)
    write_passes(env, b, passes=3, given="02A000000002", carried="00FF00100001", model=HOSTILE,
                 server_name='"><img src=x onerror=alert(2)>&amp;')
    for s in (a, b):
        ship(env, f.pg, f.db, s)
    return a, b


@with_factory
def widths(env, f):
    """No page is wider than its window at 1920 px or at 375 px; screenshots of each."""
    a, b = add_overlap_and_conflict(env, f)
    board = f.board("widths")
    pages = ["/", f"/station/{station_id(a)}", f"/station/{station_id(b)}", "/board/02A000000002", "/ranges",
             "/conflicts"]
    br = Browser(env, "widths")
    wide = []
    try:
        for w, h in WIDTHS:
            br.viewport(w, h)
            for p in pages:
                status = board.get(p)[0]
                check(status == 200, f"{p}: status {status}")
                br.d.get(board.base + p)
                br.shot(f"{w}{p.replace('/', '_') or '_'}")
                check(br.js("return window.innerWidth") == w, f"{p} is not laid out {w} px wide")
                over = br.overflow()
                if over > 0:
                    wide.append(f"{p} at {w} px is {over} px too wide")
    finally:
        br.quit()
        board.stop()
    check(not wide, "; ".join(wide))


@with_factory
def escaping(env, f):
    """A device string from a unit is text on every page that shows it: no alert, no element
    made from it, the text itself visible."""
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By

    a, b = add_overlap_and_conflict(env, f)
    board = f.board("escaping")
    br = Browser(env, "escaping")
    shown = []
    try:
        for p in ("/", f"/station/{station_id(b)}", "/board/02A000000002", "/conflicts"):
            status, body, _ = board.get(p)
            check(HOSTILE not in body, f"{p} carries the device string unescaped")
            br.d.get(board.base + p)
            time.sleep(0.3)  # time for an alert, were the string run
            try:
                alert = br.d.switch_to.alert.text
                raise Fail(f"{p}: an alert opened ({alert!r})")
            except NoAlertPresentException:
                pass
            check(br.js("return document.querySelectorAll('img[src=x], body script:not([src])').length") == 0,
                  f"{p}: an element was made from a device string")
            if HOSTILE in br.text():
                hits = br.d.find_elements(By.XPATH, "//*[contains(text(), '<script>alert(1)</script>')]")
                check(any(h.is_displayed() for h in hits), f"{p}: the device string is in the page but not visible")
                br.shot("shown" + p.replace("/", "_"))
                shown.append(p)
    finally:
        br.quit()
        board.stop()
    check("/board/02A000000002" in shown, f"the board's history does not show the device string (shown on {shown})")


def parse_metrics(text):
    """{(name, frozenset(labels)): value} of the Prometheus text format."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s+(\S+)', line)
        check(m, f"not a sample line: {line!r}")
        labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(3) or ""))
        out[(m.group(1), labels)] = float(m.group(4))
    return out


def metric_sum(samples, name, **want):
    """The sum of a family's samples whose labels hold want (a station's id without dashes)."""
    total = 0
    for (n, labels), v in samples.items():
        have = {k: (x.replace("-", "") if k == "station" else x) for k, x in labels}
        if n == name and all(have.get(k) == str(x) for k, x in want.items()):
            total += v
    return total


def today_utc():
    return time.strftime("%Y-%m-%d", time.gmtime())


@with_factory
def metrics(env, f):
    """/metrics passes promtool, and its figures are qcreport's for the same data: today's
    passes, failing passes, boards, boards passed and first-pass yield of each station, as
    qcreport summary gives them from the store and from the factory; the conflicts and
    overlaps as qcreport conflicts and ranges list them."""
    a, b = add_overlap_and_conflict(env, f)
    board = f.board("metrics")
    try:
        day = today_utc()
        status, text, headers = board.get("/metrics")
        check(status == 200, f"/metrics: status {status}")
        check(headers.get("Content-Type", "").startswith("text/plain"), f"/metrics type {headers.get('Content-Type')}")
        ok, said = promtool_check(text, os.path.join(env.logdir, "metrics.txt"))
        check(ok, f"promtool check metrics: {said}")
        check(day == today_utc(), "midnight passed while the figures were read: run again")
        s = parse_metrics(text)
        check(metric_sum(s, "qcboard_up") == 1, "qcboard_up is not 1")
        for store in (a, b):
            sid = station_id(store)
            local = summary_rows(qcreport(env, store, "--since", day, "summary"))["total"]
            central = summary_rows(qcreport(env, f.report_conn(), "--station", sid, "--since", day, "summary",
                                            pg=f.pg))["total"]
            check(local == central, f"qcreport itself: store {local}, factory {central}")
            passes, fails, units, passed = (int(x) for x in central[:4])
            first = metric_sum(s, "qcboard_first_pass_boards_today", station=sid)
            got = (metric_sum(s, "qcboard_passes_today", station=sid),
                   metric_sum(s, "qcboard_failing_passes_today", station=sid),
                   metric_sum(s, "qcboard_boards_today", station=sid),
                   metric_sum(s, "qcboard_boards_passed_today", station=sid),
                   f"{100 * first / units:.1f}%" if units else "0.0%")
            want = (passes, fails, units, passed, central[5])
            check(got == want, f"station {sid}: metrics {got}, qcreport {want}")
        conflicts = qcreport(env, f.report_conn(), "conflicts", pg=f.pg)
        listed = len(re.findall(r"^[0-9A-F]{12} given by station", conflicts, re.M))
        check(listed == 3, f"qcreport conflicts: {conflicts!r}")
        check(metric_sum(s, "qcboard_ledger_conflicts") == listed,
              f"conflicts: metrics {metric_sum(s, 'qcboard_ledger_conflicts')}, qcreport {listed}")
        ranges = qcreport(env, f.report_conn(), "ranges", pg=f.pg)
        overlaps = len(re.findall(r"^\s+overlaps station", ranges, re.M))
        check(overlaps == 1, f"qcreport ranges: {ranges!r}")
        check(metric_sum(s, "qcboard_range_overlaps") == overlaps,
              f"overlaps: metrics {metric_sum(s, 'qcboard_range_overlaps')}, qcreport {overlaps}")
    finally:
        board.stop()


@with_factory
def db_restart(env, f):
    """The database stopped under qcboard: /healthz 503 with the reason, the pages and the
    open page say so; started again: the same qcboard serves the figures, no restart."""
    a, _ = add_overlap_and_conflict(env, f)
    board = f.board("db_restart")
    br = Browser(env, "db_restart")
    away = re.compile(r"database cannot be read", re.I)
    try:
        check(board.get("/healthz")[0] == 200, "healthz before the stop")
        br.d.get(board.base + "/")
        sid = station_id(a)
        check(until(5, lambda: station_row(br, sid)), "no row before the stop")
        f.pg.halt()
        check(until(10, lambda: board.get("/healthz")[0] == 503), f"healthz with the database down: {board.get('/healthz')}")
        status, body, _ = board.get("/healthz")
        check(len(body.strip()) > len("unavailable"), f"healthz 503 without a reason: {body!r}")
        for p in ("/", f"/station/{sid}", "/board/02A000000002", "/ranges", "/conflicts"):
            status, page, _ = board.get(p)
            check(status == 503 and away.search(page), f"{p} with the database down: {status} {page[-300:]!r}")
        check(until(5, lambda: station_row(br, sid) is None and away.search(br.text())),
              f"the open page does not say the database is away: {br.text()[:300]!r}")
        br.shot("down")
        check(f.pg.resume(), "the server did not start again")
        check(until(15, lambda: board.get("/healthz")[0] == 200), "healthz did not recover")
        check(until(5, lambda: station_row(br, sid)), "the open page did not recover")
        br.shot("back")
        for p in ("/", f"/station/{sid}", "/board/02A000000002", "/ranges", "/conflicts"):
            check(board.get(p)[0] == 200, f"{p} after the restart: {board.get(p)[0]}")
        check(board.alive(), "qcboard ended")
    finally:
        br.quit()
        status = board.stop()
    check(status == 0, f"qcboard ended with status {status} on SIGTERM: {board.tail()}")


main({"harness": harness, "live": live, "store_live": store_live, "widths": widths, "escaping": escaping,
      "metrics": metrics, "db_restart": db_restart})
