// The board's pages, server-rendered and whole without script (the script only swaps the
// live part in place), its style sheet and script, and the Prometheus metrics. Every
// device string is decoded as the station's screen shows it and escaped.
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>

#include "board/board.h"

namespace {

// Answers a request path with a finished reply, and turns a snapshot into Prometheus text.
// board_route takes one snapshot per request, marks it failed when it is too old, and passes it to
// functions that build HTML by joining strings. The factory, ranges and metrics replies come from
// that snapshot alone, while the station, board and conflicts pages also read the source during
// the request. A page with a live part exists twice: whole under its own path, and as a bare
// fragment under /part/, which the script puts into the element "live". Functions that return HTML
// have already escaped what they were given, so their results are joined as they are.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Cuts the result at 511 bytes, so it is used for numbers and short fixed text; strings of unknown
// length are joined with + instead. The declaration above carries the attribute that lets the
// compiler check arguments against the format, which GCC does not accept on a definition.
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string board_pct(int64_t part, int64_t whole) {
    return whole ? fmt("%.1f %%", 100 * rep_ratio(part, whole)) : "–";
}

// Each unit starts at two of itself, so "1 min" or "1 days" never appears: 119 s stays in seconds,
// 120 s is "2 min ago", 7200 s is "2 h ago" and 172800 s is "2 days ago". Remainders are dropped,
// so 7199 s reads "119 min ago".
std::string board_age(std::optional<int64_t> ms) {
    if (!ms) return "never";
    int64_t s = *ms / 1000;
    if (s < 120) return fmt("%" PRId64 " s ago", s);
    if (s < 7200) return fmt("%" PRId64 " min ago", s / 60);
    if (s < 172800) return fmt("%" PRId64 " h ago", s / 3600);
    return fmt("%" PRId64 " days ago", s / 86400);
}

std::string board_offset(std::optional<int64_t> ms) {
    if (!ms) return "–";
    return fmt("%+.1f s", (double)*ms / 1000.0);
}

// On narrow screens the header row is hidden and every cell becomes a block that shows its data-h
// attribute as its caption. Tables of class "rows" therefore need their cells made by td().
const char board_css[] = R"CSS(
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 0; font: 18px/1.4 system-ui, sans-serif; background: #fff; color: #000; }
header { background: #000; color: #fff; padding: .5em 1em; display: flex; flex-wrap: wrap; gap: .5em 1.5em; align-items: center; }
header a { color: #fff; font-weight: bold; }
header form { display: flex; gap: .3em; flex-wrap: wrap; }
input, button { font: inherit; padding: .15em .4em; max-width: 100%; }
main { padding: .5em 1em 2em; max-width: 100%; overflow-wrap: break-word; }
h1 { font-size: 1.6em; margin: .3em 0; }
h2 { font-size: 1.25em; margin: 1em 0 .3em; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .3em .5em; border-bottom: 1px solid #888; vertical-align: top; }
th { background: #eee; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
.alert { background: #b00000; color: #fff; font-weight: bold; }
.alert a { color: #fff; }
.quiet { color: #444; }
.down { border: 3px solid #b00000; padding: .5em 1em; font-weight: bold; }
.stamp { color: #444; font-size: .85em; }
svg { max-width: 100%; height: auto; display: block; }
@media (min-width: 1600px) { body { font-size: 22px; } }
@media (max-width: 800px) {
  body { font-size: 16px; }
  table.rows thead { display: none; }
  table.rows tr { display: block; border: 1px solid #888; margin: 0 0 .6em; }
  table.rows td { display: block; border: 0; text-align: left; }
  table.rows td.n { text-align: left; }
  table.rows td::before { content: attr(data-h) ": "; font-weight: bold; }
}
)CSS";

// Swaps the live part of the page for a fresh one each second; the rest of the page,
// and so the scroll position, stays. Without script the page is whole as served.
const char board_js[] = R"JS(
(function () {
  var url = document.body.getAttribute('data-live');
  var box = document.getElementById('live');
  if (!url || !box || !window.fetch) return;
  var last = null;
  function tick() {
    fetch(url, {cache: 'no-store', credentials: 'same-origin'})
      .then(function (r) { return r.text(); })
      .then(function (t) { if (t !== last) { box.innerHTML = t; last = t; } })
      .catch(function () {
        var s = document.getElementById('stamp');
        if (s) s.textContent = 'The board itself cannot be reached; figures may be old.';
      })
      .then(function () { setTimeout(tick, 1000); });
  }
  setTimeout(tick, 1000);
})();
)JS";

// Title and live path are escaped here, so callers pass plain text. The live path goes into the
// body's data-live attribute, where the script looks for it; when empty, the attribute is left out
// and the script does nothing. The form's pattern helps the person typing, but board_route checks
// the address again.
std::string board_head(const std::string &title, const std::string &live) {
    std::string h =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>" +
        board_esc(title) +
        " · qcboard</title><link rel=\"stylesheet\" href=\"/board.css\"></head>"
        "<body" +
        (live.empty() ? std::string() : " data-live=\"" + board_esc(live) + "\"") +
        "><header><a href=\"/\">Factory</a><a href=\"/ranges\">Address ranges</a>"
        "<a href=\"/conflicts\">Conflicts and duplicates</a>"
        "<form action=\"/board\" method=\"get\"><label for=\"a\">Board</label>"
        "<input id=\"a\" name=\"address\" size=\"13\" maxlength=\"12\" placeholder=\"02A0B1C2D3E4\" "
        "pattern=\"[0-9A-Fa-f]{12}\"><button>Find</button></form></header><main>";
    return h;
}

// The script comes last in the body, so the element "live" exists when it runs.
std::string board_foot() { return "</main><script src=\"/board.js\"></script></body></html>\n"; }

// Takes the reason as plain text and escapes it. The wording follows the configured source: an
// empty central means that a station's store is read.
std::string board_down(const std::string &why) {
    return "<p class=\"down\">" +
           board_esc(board_cfg.central.empty() ? "The station's store cannot be read: "
                                               : "The factory database cannot be read: ") +
           board_esc(why) + ". The board tries again every second.</p>";
}

// The id "stamp" is what the script looks for when a fetch fails, to replace the time with a
// warning. The time is that of the snapshot and not of the request, so old figures show their age.
std::string board_stamp(const BoardSnapshot &s) {
    return "<p class=\"stamp\" id=\"stamp\">As of " + board_esc(rep_local_time(s.taken_utc_ms)) + " (" +
           board_esc(board_cfg.o.zone) + "); today from " + board_esc(rep_local_time(s.today_utc_ms)) + ".</p>";
}

// The link carries the full id, because /station/ accepts nothing shorter; the first 8 characters
// are for reading.
std::string board_station_link(const std::string &id) {
    return "<a href=\"/station/" + board_esc(id) + "\">" + board_esc(id.substr(0, 8)) + "</a>";
}

// Puts html in unescaped, so callers escape the text or build the markup first. head must match
// the column's heading, as it stands in for it on narrow screens. An empty cls leaves the
// attribute out.
std::string td(const char *head, const std::string &html, const char *cls = "") {
    return std::string("<td") + (*cls ? std::string(" class=\"") + cls + "\"" : "") + " data-h=\"" + head + "\">" +
           html + "</td>";
}

// Serves both the whole page and the fragment. A failed snapshot is handled before the empty list,
// or an unreadable source could be reported as a factory where no station has shipped.
std::string board_factory_part(const BoardSnapshot &s) {
    std::string h = board_stamp(s);
    if (!s.ok) return h + board_down(s.error);
    if (s.stations.empty()) return h + "<p>No station has shipped a record yet.</p>";
    h += "<table class=\"rows\"><thead><tr><th>Station</th><th>Line</th><th>State</th><th>Last heard</th>"
         "<th class=\"n\">Clock offset</th><th class=\"n\">Boards today</th><th class=\"n\">Passes today</th>"
         "<th class=\"n\">Yield</th><th class=\"n\">First-pass yield</th><th>Last failure</th>"
         "<th class=\"n\">Backlog</th><th>Shipper's last error</th></tr></thead><tbody>";
    for (const BoardStation &b : s.stations) {
        h += "<tr>";
        h += td("Station", board_station_link(b.station_id) +
                               (b.host.empty() ? "" : "<br><span class=\"quiet\">" + board_esc(b.host) + "</span>"));
        h += td("Line", b.line.empty() ? "–" : board_esc(b.line));
        h += td("State", b.alive ? "alive" : "silent", b.alive ? "" : "alert");
        h += td("Last heard", board_esc(board_age(b.beat_age_ms)));
        h += td("Clock offset", board_esc(board_offset(b.offset_ms)), "n");
        h += td("Boards today", fmt("%" PRId64, b.today.units), "n");
        h += td("Passes today", fmt("%" PRId64, b.today.passes), "n");
        // Both yields divide by boards, not by passes, so a board tested three times weighs as
        // much as one tested once. With 50 boards today, 47 passed in the end and 44 at the first
        // pass, the cells read 94.0 % and 88.0 %.
        h += td("Yield", board_esc(board_pct(b.today.passed, b.today.units)), "n");
        h += td("First-pass yield", board_esc(board_pct(b.today.first_pass, b.today.units)), "n");
        h += td("Last failure", b.failure_utc_ms
                                    ? board_esc(rep_local_time(*b.failure_utc_ms)) + "<br>" + board_esc(b.failure_what)
                                    : "none");
        // A dash means that nothing is known of the shipper; a 0 would claim that its backlog is
        // empty.
        h += td("Backlog", b.shipped ? fmt("%" PRId64, b.backlog) : "–", "n");
        // Separates three cases: a dash without shipper data, "none" when the shipper reports no
        // error, and the error with its age, the one case shown as an alert.
        bool err = b.shipped && !b.last_error.empty();
        h += td("Shipper's last error",
                !b.shipped ? "–"
                : err      ? board_esc(b.last_error) + " (" + board_esc(board_age(b.last_error_age_ms)) + ")"
                           : "none",
                err ? "alert" : "");
        h += "</tr>";
    }
    return h + "</tbody></table>";
}

// Today's yield per hour as bars, with the figures as text beside them.
std::string board_hours_svg(const RepSummary &s) {
    // Past this line there is at least one period, so the drawing has a bar.
    if (s.periods.empty()) return "<p>No boards today yet.</p>";
    int n = (int)s.periods.size();
    // Each hour takes 44 units, but the drawing is never narrower than 240: five hours (220) get
    // 240, six get 264. The 40 units added below the plot hold the two text rows at 178 and 194.
    int w = std::max(240, n * 44), hgt = 160;
    std::string g =
        fmt("<svg viewBox=\"0 0 %d %d\" width=\"%d\" role=\"img\" aria-label=\"yield per hour\">", w, hgt + 40, w);
    g += fmt("<line x1=\"0\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#000\"/>", hgt, w, hgt);
    for (int i = 0; i < n; i++) {
        const RepCounts &c = s.periods[(size_t)i];
        double y = rep_ratio(c.passed, c.units);
        // Full yield is 140 high, which leaves 20 free above the bar. A yield of 0.94 gives 131.6,
        // rounded to 132. As SVG counts y downwards, that bar's top is at 160 - 132 = 28 and its
        // foot on the base line.
        int bh = (int)std::lround(y * (hgt - 20));
        // The bar is 32 wide inside its 44, so its middle is at i * 44 + 22, where both texts
        // below are anchored. The third bar (i = 2) runs from 94 to 126 around 110.
        g += fmt("<rect x=\"%d\" y=\"%d\" width=\"32\" height=\"%d\" fill=\"#1f4e9c\"><title>", i * 44 + 6, hgt - bh,
                 bh);
        g += board_esc(c.period) + ": " + board_esc(board_pct(c.passed, c.units)) + "</title></rect>";
        // The hour is the two characters after a ten-character date and a separator. A shorter
        // period is shown whole; the size test also keeps substr from throwing on a start past the
        // end.
        std::string hour = c.period.size() >= 13 ? c.period.substr(11, 2) : c.period;
        g += fmt("<text x=\"%d\" y=\"%d\" font-size=\"14\" text-anchor=\"middle\">", i * 44 + 22, hgt + 18) +
             board_esc(hour) + "</text>";
        g += fmt("<text x=\"%d\" y=\"%d\" font-size=\"12\" text-anchor=\"middle\">%.0f</text>", i * 44 + 22, hgt + 34,
                 100 * y);
    }
    g += "</svg><table class=\"rows\"><thead><tr><th>Hour</th><th class=\"n\">Boards</th><th class=\"n\">Passed</th>"
         "<th class=\"n\">Yield</th><th class=\"n\">First-pass yield</th><th "
         "class=\"n\">Passes</th></tr></thead><tbody>";
    for (const RepCounts &c : s.periods)
        g += "<tr>" + td("Hour", board_esc(c.period)) + td("Boards", fmt("%" PRId64, c.units), "n") +
             td("Passed", fmt("%" PRId64, c.passed), "n") + td("Yield", board_esc(board_pct(c.passed, c.units)), "n") +
             td("First-pass yield", board_esc(board_pct(c.first_pass, c.units)), "n") +
             td("Passes", fmt("%" PRId64, c.passes), "n") + "</tr>";
    return g + "</tbody></table>";
}

// half selects the view of interrupted passes: the outcome then also names the half-done step and
// is shown as an alert.
std::string board_passes_table(const std::vector<RepUnitPass> &v, bool half) {
    if (v.empty()) return "<p>None.</p>";
    std::string h =
        "<table class=\"rows\"><thead><tr><th>Started</th><th>Board</th><th>Outcome</th><th>Carried</th>"
        "<th>Given</th><th>Model</th><th>Server name</th></tr></thead><tbody>";
    for (const RepUnitPass &u : v) {
        // Null when the pass has no write, in which case the Given column shows a dash.
        const RecStep *w = rep_write_of(u.p);
        std::string out = rec_outcome_name(u.p.outcome);
        if (half) out += " " + rep_half_done_step(u.p);
        // A half-done pass needs a person (the unit's state is unknown); a failure is the
        // line's daily work.
        bool bad = half;
        // Board number 0 stands for no known board and is shown as a dash.
        std::string board = u.board ? fmt("%" PRId64, u.board) : "–";
        if (u.ambiguous) board += " (ambiguous)";
        // The text stored with the pass wins; the address is formatted from the pass itself when
        // there is none. The result is also the link to the board's page.
        std::string carried = u.carried.empty() ? rep_mac(u.p.carried) : u.carried;
        // Model and server name are raw device bytes and go through board_dev, which decodes
        // before escaping. The other columns are already text and need board_esc.
        h += "<tr>" + td("Started", board_esc(rep_local_time(u.p.started_utc_ms))) + td("Board", board_esc(board)) +
             td("Outcome", board_esc(out), bad ? "alert" : "") +
             td("Carried", "<a href=\"/board/" + board_esc(carried) + "\">" + board_esc(carried) + "</a>") +
             td("Given", w ? board_esc(rep_mac(w->address)) : "–") + td("Model", board_dev(u.p.model)) +
             td("Server name", board_dev(u.p.server_name)) + "</tr>";
    }
    return h + "</tbody></table>";
}

std::string board_station_part(const std::string &id, const BoardStationPage &p) {
    // Stamped with the present time and not the snapshot's, because the figures in p are read from
    // the source for this request.
    std::string h = "<p class=\"stamp\" id=\"stamp\">As of " + board_esc(rep_local_time(board_now_ms())) + " (" +
                    board_esc(board_cfg.o.zone) + ").</p>";
    h += "<h2>Yield per hour today</h2>" + board_hours_svg(p.hours);
    h += "<h2>Failures today (Pareto)</h2>";
    if (p.causes.empty()) h += "<p>None.</p>";
    else {
        // The share is of today's listed failures, not of all passes: 6 of 8 counted failures make
        // 75.0 %. Hence the sum is taken before the first row is written.
        int64_t total = 0;
        for (const RepCause &c : p.causes) total += c.count;
        h += "<table class=\"rows\"><thead><tr><th>Cause</th><th class=\"n\">Count</th><th class=\"n\">Share</th>"
             "</tr></thead><tbody>";
        for (const RepCause &c : p.causes)
            h += "<tr>" + td("Cause", board_esc(c.name)) + td("Count", fmt("%" PRId64, c.count), "n") +
                 td("Share", board_esc(board_pct(c.count, total)), "n") + "</tr>";
        h += "</tbody></table>";
    }
    h += "<h2>Last boards</h2>" + board_passes_table(p.last, false);
    h += "<h2>Interrupted passes (7 days)</h2>" + board_passes_table(p.half, true);
    (void)id;
    return h;
}

// The pointer leads into the snapshot's own list, so it is good for as long as the caller holds
// that snapshot. Null means that the id is not in it.
const BoardStation *board_find_station(const BoardSnapshot &s, const std::string &id) {
    for (const BoardStation &b : s.stations)
        if (b.station_id == id) return &b;
    return nullptr;
}

// A station id is exactly 32 lower-case hex digits; upper case is refused too. It is checked
// before the id reaches a lookup or a read of the source.
bool board_hex_id(const std::string &id) {
    if (id.size() != 32) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// title is plain text and body is finished HTML that goes in as it is. live is the path of the
// fragment to fetch, left empty for a page that does not refresh itself.
BoardReply board_page(int status, const std::string &title, const std::string &body, const std::string &live = "") {
    return BoardReply{status, "text/html; charset=utf-8", board_head(title, live) + body + board_foot(), ""};
}

// The text is escaped for the heading here, while board_head escapes the same text for the title.
BoardReply board_error(int status, const std::string &text) {
    return board_page(status, text, "<h1>" + board_esc(text) + "</h1><p><a href=\"/\">The factory</a></p>");
}

// Names a range by its head bytes and the span of the last three: head 02A0B1, low 000000 and high
// 000FFF give "02A0B1 000000–000FFF". A range that is not checked has no span to show and reads
// "(any)". The metrics use this text as a label, so changing it starts new series there.
std::string board_range_name(const ShipRange &r) {
    std::string h;
    for (uint8_t b : r.head) h += fmt("%02X", b);
    if (!r.checked) return h + " (any)";
    return h + " " + fmt("%02X%02X%02X–%02X%02X%02X", r.low[0], r.low[1], r.low[2], r.high[0], r.high[1], r.high[2]);
}

// Three empty cases are kept apart, in this order: the source failed, the ranges have not been
// read yet, and there are none.
std::string board_ranges_body(const BoardSnapshot &s) {
    std::string h = "<h1>Address ranges</h1>" + board_stamp(s);
    if (!s.ok) return h + board_down(s.error);
    if (!s.ranges_ok) return h + "<p>Not read yet.</p>";
    if (s.ranges.empty()) return h + "<p>No phase-2 run has a range yet.</p>";
    h += "<table class=\"rows\"><thead><tr><th>Station</th><th>Range</th><th class=\"n\">Addresses</th>"
         "<th class=\"n\">Given</th><th class=\"n\">Left</th><th class=\"n\">Per day (7 days)</th>"
         "<th class=\"n\">Days left</th></tr></thead><tbody>";
    for (const BoardRange &r : s.ranges) {
        // Without an estimate of the days left there is no warning in that column. An exhausted
        // range is still marked, because the Left column tests for 0 by itself.
        bool low = r.days_left && *r.days_left < 7;
        h += "<tr>" + td("Station", board_station_link(r.r.station_id)) +
             td("Range", board_esc(board_range_name(r.r))) + td("Addresses", fmt("%" PRId64, r.size), "n") +
             td("Given", fmt("%" PRId64, r.given), "n") +
             td("Left", fmt("%" PRId64, r.left), r.left == 0 ? "n alert" : "n") +
             td("Per day (7 days)", fmt("%.1f", r.per_day), "n") +
             td("Days left", r.days_left ? fmt("%.1f", *r.days_left) : "–", low ? "n alert" : "n") + "</tr>";
    }
    h += "</tbody></table><h2>Overlaps between stations</h2>";
    if (s.overlaps.empty()) return h + "<p>None.</p>";
    h += "<table class=\"rows\"><thead><tr><th>Station</th><th>Range</th><th>Station</th><th>Range</th></tr></thead>"
         "<tbody>";
    for (const ShipOverlap &o : s.overlaps) {
        // An overlap names its two ranges by position in s.ranges, so both lists have to come from
        // the same snapshot and keep their order. A position outside the list is skipped instead
        // of read.
        if (o.a >= s.ranges.size() || o.b >= s.ranges.size()) continue;
        const ShipRange &a = s.ranges[o.a].r, &b = s.ranges[o.b].r;
        h += "<tr class=\"alert\">" + td("Station", board_station_link(a.station_id)) +
             td("Range", board_esc(board_range_name(a))) + td("Station", board_station_link(b.station_id)) +
             td("Range", board_esc(board_range_name(b))) + "</tr>";
    }
    return h + "</tbody></table>";
}

// Returns HTML that is already escaped, so callers must not escape it again. The label is left out
// when the entry has none, and a missing result reads "unknown", which keeps it apart from a
// result of 0.
std::string board_entry(const RecLedgerEntry &e) {
    return board_esc(rep_local_time(e.written_utc_ms)) + " " + board_station_link(e.station_id) +
           " to the board that carried " + board_esc(rep_mac(e.previous)) +
           (e.label ? " label " + board_esc(rep_mac(e.label)) : "") + ", result " +
           (e.result ? fmt("%d", *e.result) : "unknown");
}

}  // namespace

// For text that is already UTF-8. This and board_dev stand outside the unnamed namespace because
// the header declares them, which is also how the functions above can call them.
std::string board_esc(const std::string &utf8) { return rep_html_escape(utf8); }
// Decoding comes first: the escaping expects text, not the device's code page 437 bytes.
std::string board_dev(const std::string &bytes) { return rep_html_escape(rep_cp437(bytes)); }

// address is the value from the search form and counts for the path "/board" alone. The style
// sheet and script are answered before the snapshot is taken, so they do not depend on the source.
// A path that no branch takes ends in the 404 at the bottom.
BoardReply board_route(const std::string &path, const std::string &address) {
    if (path == "/board.css") return BoardReply{200, "text/css; charset=utf-8", board_css, ""};
    if (path == "/board.js") return BoardReply{200, "text/javascript; charset=utf-8", board_js, ""};
    auto snap = board_snapshot();
    // A source that stopped answering (a network that drops packets) holds up the poller
    // itself: a snapshot this old says so instead of showing old figures as fresh.
    int64_t age = board_now_ms() - snap->taken_utc_ms;
    // A snapshot that already failed keeps its own error. With a refresh of 500 ms the limit is
    // 10000 + 2 * 500 = 11000 ms, so a few slow reads do not trip it.
    if (snap->ok && age > 10'000 + 2 * (int64_t)board_cfg.refresh_ms) {
        // The mark goes on a copy, as other requests may hold the same snapshot. Every branch
        // below then sees the source as failed, /healthz included.
        auto stale = std::make_shared<BoardSnapshot>(*snap);
        stale->ok = false;
        stale->error = "no answer for " + std::to_string(age / 1000) + " s";
        snap = stale;
    }
    const BoardSnapshot &s = *snap;
    if (path == "/healthz") {
        if (s.ok) return BoardReply{200, "text/plain; charset=utf-8", "ok\n", ""};
        return BoardReply{503, "text/plain; charset=utf-8", "unavailable: " + s.error + "\n", ""};
    }
    // Answers 200 even when the source is down. Prometheus drops the body of a failed scrape, and
    // qcboard_up 0 would be lost with it.
    if (path == "/metrics") return BoardReply{200, "text/plain; version=0.0.4; charset=utf-8", board_metrics(s), ""};
    if (path == "/" || path == "/part/factory") {
        std::string part = board_factory_part(s);
        // Page and fragment share the status. The script shows the fragment's text whatever the
        // status is, so an open page also gets the message that the source is down.
        int status = s.ok ? 200 : 503;
        if (path != "/") return BoardReply{status, "text/html; charset=utf-8", part, ""};
        return board_page(status, "Factory", "<h1>The factory</h1><div id=\"live\">" + part + "</div>",
                          "/part/factory");
    }
    // One loop serves the page and its fragment, so both pass the same checks in the same order.
    // The comparison starts at the first character, so "/station/" does not match inside
    // "/part/station/".
    for (const char *prefix : {"/station/", "/part/station/"}) {
        std::string pre = prefix;
        if (path.compare(0, pre.size(), pre) != 0) continue;
        std::string id = path.substr(pre.size());
        bool fragment = pre == "/part/station/";
        // The live part of a page gets a fragment whatever happens, never a whole page.
        auto down = [&](const std::string &why) {
            return fragment ? BoardReply{503, "text/html; charset=utf-8", board_down(why), ""}
                            : board_page(503, "Station", board_down(why));
        };
        if (!board_hex_id(id)) return board_error(400, "Not a station id");
        // Comes before the lookup: a failed snapshot may hold no stations, and a known station
        // would then be answered with 404.
        if (!s.ok) return down(s.error);
        const BoardStation *b = board_find_station(s, id);
        if (!b) return board_error(404, "No such station");
        BoardStationPage p;
        std::string err;
        // Reads the station's figures now, so this can fail although the snapshot was good.
        if (!board_read_station(id, &p, &err)) return down(err);
        std::string part = board_station_part(id, p);
        if (fragment) return BoardReply{200, "text/html; charset=utf-8", part, ""};
        // Kept as plain text, since board_page escapes it for the title and the heading below
        // escapes it again for itself.
        std::string title = "Station " + id.substr(0, 8) + (b->line.empty() ? "" : " · line " + b->line);
        return board_page(200, title,
                          "<h1>" + board_esc(title) + "</h1><p>" + board_esc(id) + (b->host.empty() ? "" : " on ") +
                              board_esc(b->host) + "</p><div id=\"live\">" + part + "</div>",
                          "/part/station/" + id);
    }
    if (path == "/board" || path.compare(0, 7, "/board/") == 0) {
        // The form sends the address as a query value, while links put it after "/board/", which
        // is 7 characters long. A bare "/board/" gives an empty address and is refused by the next
        // check.
        std::string a = path == "/board" ? address : path.substr(7);
        RecMac m{};
        if (a.size() != 12 || !rec_mac_parse(a.c_str(), &m)) return board_error(400, "Not an address of 12 hex digits");
        std::vector<RepUnitPass> v;
        std::string err;
        if (!board_read_unit(m, &v, &err)) return board_page(503, "Board", board_down(err));
        // Title and heading show the parsed address and not the text as typed.
        std::string hex = rep_mac(m);
        std::string body = "<h1>Board " + board_esc(hex) +
                           "</h1><p>Every pass of every board that carried, was tested "
                           "with, was labelled or was given this address, in the station's order.</p>";
        // A well-formed address that no pass has is a 404 with an explanation, unlike the 400 for
        // a malformed one.
        if (v.empty()) return board_page(404, "Board " + hex, body + "<p>No pass has this address.</p>");
        return board_page(200, "Board " + hex, body + board_passes_table(v, false));
    }
    if (path == "/ranges") return board_page(s.ok ? 200 : 503, "Address ranges", board_ranges_body(s));
    if (path == "/conflicts") {
        std::vector<ShipConflict> conflicts;
        std::vector<RepDuplicate> dups;
        std::string err;
        if (!board_read_conflicts(&conflicts, &dups, &err)) return board_page(503, "Conflicts", board_down(err));
        std::string h = "<h1>Conflicts and duplicates</h1>";
        // This section is for the factory database; with one station's store it is left out, while
        // the duplicates below are shown for both sources.
        if (!board_cfg.central.empty()) {
            h += "<h2>Addresses the factory's ledger found given twice</h2>";
            if (conflicts.empty()) h += "<p>None.</p>";
            for (const ShipConflict &c : conflicts)
                h += "<p class=\"alert\">" + board_esc(rep_mac(c.entry.address)) + ": " + board_entry(c.entry) +
                     "; it belongs to: " + board_entry(c.holder) + "</p>";
        }
        h += "<h2>Addresses given to more than one board</h2>";
        if (dups.empty()) h += "<p>None.</p>";
        // One heading per address with the number of boards, then each ledger entry that gave it,
        // so the boards can be traced.
        for (const RepDuplicate &d : dups) {
            std::string hex = rep_mac(d.address);
            h += "<h3 class=\"alert\"><a href=\"/board/" + board_esc(hex) + "\">" + board_esc(hex) + "</a> given to " +
                 fmt("%d", d.units) + " boards</h3><ul>";
            for (const RecLedgerEntry &e : d.entries) h += "<li>" + board_entry(e) + "</li>";
            h += "</ul>";
        }
        return board_page(200, "Conflicts and duplicates", h);
    }
    return board_error(404, "Not found");
}

// ---- metrics --------------------------------------------------------------------------------

namespace {

// Escapes the three characters that the Prometheus text format reserves inside a quoted label
// value. It goes through the input once, so a backslash it adds is not doubled again: 5"A becomes
// 5\"A.
std::string board_label(const std::string &v) {
    std::string o;
    for (char c : v) {
        if (c == '\\') o += "\\\\";
        else if (c == '"') o += "\\\"";
        else if (c == '\n') o += "\\n";
        else o += c;
    }
    return o;
}

// Writes the header that has to precede a metric's samples. The type is gauge throughout, as even
// the counts of today fall back when a new day starts. help goes in unescaped, so it must be fixed
// text without a backslash or line break.
void board_family(std::string &o, const char *name, const char *help) {
    o += fmt("# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

}  // namespace

// The format wants all samples of one metric together, so the loops run over metrics first and
// stations within them. Figures are written whatever s.ok says: a snapshot marked as too old still
// carries its last ones, and qcboard_up 0 is what tells them from fresh ones.
std::string board_metrics(const BoardSnapshot &s) {
    std::string o;
    board_family(o, "qcboard_up", "1 when the source could be read at the last look.");
    o += fmt("qcboard_up %d\n", s.ok ? 1 : 0);
    board_family(o, "qcboard_today_start_timestamp_seconds", "The first second of today in the board's zone.");
    o += fmt("qcboard_today_start_timestamp_seconds %" PRId64 "\n", s.today_utc_ms / 1000);
    // The line is part of a series' identity, so a station moved to another line starts a new
    // series.
    auto labels = [](const BoardStation &b) {
        return "station=\"" + board_label(b.station_id) + "\",line=\"" + board_label(b.line) + "\"";
    };
    struct Family {
        const char *name, *help;
        int64_t (*value)(const BoardStation &);
    };
    // Metrics with one whole number for every station. A row added here is enough for a new one;
    // those with an extra label, a fraction or a value that may be missing are written separately.
    static const Family fams[] = {
        {"qcboard_boards_today", "Boards whose first judged pass started today.",
         [](const BoardStation &b) { return b.today.units; }},
        {"qcboard_boards_passed_today", "Of today's boards, those whose last judged pass passed.",
         [](const BoardStation &b) { return b.today.passed; }},
        {"qcboard_first_pass_boards_today", "Of today's boards, those that passed their first pass with no rework.",
         [](const BoardStation &b) { return b.today.first_pass; }},
        {"qcboard_failing_passes_today", "Passes today that failed (failure, failed download, interrupted).",
         [](const BoardStation &b) { return b.today.failures; }},
        {"qcboard_station_alive", "1 while the station has been heard of within the silence threshold.",
         [](const BoardStation &b) { return (int64_t)b.alive; }},
        {"qcboard_ledger_conflicts", "Ledger entries of the station that found their address given to another board.",
         [](const BoardStation &b) { return b.conflicts; }},
    };
    // A station without passes today has no outcomes and so no sample here, rather than zeros.
    board_family(o, "qcboard_passes_today", "Passes started today, by outcome.");
    for (const BoardStation &b : s.stations)
        for (const auto &[outcome, n] : b.outcomes)
            o += "qcboard_passes_today{" + labels(b) + ",outcome=\"" + board_label(outcome) + "\"} " +
                 fmt("%" PRId64, n) + "\n";
    for (const Family &f : fams) {
        board_family(o, f.name, f.help);
        for (const BoardStation &b : s.stations)
            o += std::string(f.name) + "{" + labels(b) + "} " + fmt("%" PRId64, f.value(b)) + "\n";
    }
    board_family(o, "qcboard_heartbeat_age_seconds",
                 "Seconds since the station was last heard of, by the server's clock.");
    // A station never heard of gets no sample, since an age of 0 would read as heard of just now.
    // Milliseconds become seconds with three decimals: 1500 gives 1.500.
    for (const BoardStation &b : s.stations)
        if (b.beat_age_ms)
            o +=
                "qcboard_heartbeat_age_seconds{" + labels(b) + "} " + fmt("%.3f", (double)*b.beat_age_ms / 1000) + "\n";
    board_family(o, "qcboard_clock_offset_seconds",
                 "The station's clock minus the database server's, at its last heartbeat.");
    // Positive when the station's clock is ahead, the same sign as on the factory page.
    for (const BoardStation &b : s.stations)
        if (b.offset_ms)
            o += "qcboard_clock_offset_seconds{" + labels(b) + "} " + fmt("%.3f", (double)*b.offset_ms / 1000) + "\n";
    board_family(o, "qcboard_shipper_backlog",
                 "Records the station's shipper had still to ship at its last heartbeat.");
    // Left out without shipper data, where the factory page shows a dash.
    for (const BoardStation &b : s.stations)
        if (b.shipped) o += "qcboard_shipper_backlog{" + labels(b) + "} " + fmt("%" PRId64, b.backlog) + "\n";
    board_family(o, "qcboard_range_addresses_left", "Addresses of a phase-2 range not given yet.");
    // A station can have several ranges, so the range's name is a label too and keeps their series
    // apart.
    for (const BoardRange &r : s.ranges)
        o += "qcboard_range_addresses_left{station=\"" + board_label(r.r.station_id) + "\",range=\"" +
             board_label(board_range_name(r.r)) + "\"} " + fmt("%" PRId64, r.left) + "\n";
    board_family(o, "qcboard_range_overlaps", "Pairs of stations' ranges that share an address.");
    // Has no labels and is written even at 0, so an alert on it always finds a value.
    o += fmt("qcboard_range_overlaps %zu\n", s.overlaps.size());
    return o;
}
