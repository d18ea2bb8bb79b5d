// The report as one self-contained HTML page for the factory floor: no script, no file
// beside it; the charts are inline SVG drawn here. Written as well-formed XML throughout,
// so an XML parser can check the page and every chart in it.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <algorithm>

#include "report/report.h"

// Builds the whole page as one string in memory, then puts it on disk in a single step. rep_html
// takes a finished RepPage and has the table and chart helpers append to the same string h, so the
// order of the calls is the order on the page, and an opening helper needs its closing one. Text
// from records goes through rep_html_escape on its way in; class names and column heads are
// inserted as they stand and must be plain literals. rep_write_page then writes the string beside
// the target and renames it.
std::string rep_html_escape(const std::string &utf8) {
    std::string out;
    out.reserve(utf8.size());
    // Going byte by byte is enough for UTF-8: the bytes of a multi-byte character are all 0x80 or
    // above and cannot match one of these five. The result must not be escaped again, or "&lt;"
    // would become "&amp;lt;".
    for (char c : utf8) switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // The numeric form is known to both HTML and XML.
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    return out;
}

static std::string rep_pct(int64_t part, int64_t whole) {
    char b[32];
    snprintf(b, sizeof b, "%.1f%%", 100 * rep_ratio(part, whole));
    return b;
}

// One decimal is enough for chart coordinates and keeps the page small; the axis counts use it
// too.
static std::string rep_num(double v) {
    char b[32];
    snprintf(b, sizeof b, "%.1f", v);
    return b;
}

static const char *rep_by_name(RepPeriod p) {
    return p == RepPeriod::Hour ? "hour" : p == RepPeriod::Day ? "day" : "shift";
}

// Every table scrolls inside its own box on a narrow screen; the page never does.
static void rep_table_open(std::string &h, const char *cls, std::initializer_list<const char *> heads) {
    // The div opened here is closed by rep_table_close, or by hand in rep_summary_table.
    h += std::string("<div class=\"scroll\"><table class=\"") + cls + "\"><thead><tr>";
    for (const char *x : heads) h += std::string("<th>") + x + "</th>";
    h += "</tr></thead><tbody>\n";
}

// `columns` must equal the number of heads given to rep_table_open, so that the "none" row spans
// the full width.
static void rep_table_close(std::string &h, size_t rows, int columns) {
    if (rows == 0) h += "<tr class=\"none\"><td colspan=\"" + std::to_string(columns) + "\">none</td></tr>\n";
    h += "</tbody></table></div>\n";
}

static void rep_summary_table(std::string &h, const RepSummary &s) {
    rep_table_open(h, "summary", {"period", "passes", "fails", "boards", "passed", "yield", "first-pass yield"});
    // One lambda for the periods and the total, so their columns cannot drift apart. Both
    // percentages divide by boards, not by passes: a board tested three times weighs as much as
    // one tested once.
    auto row = [&](const RepCounts &c, const std::string &name, const char *cls) {
        h += std::string("<tr class=\"") + cls + "\"><td>" + rep_html_escape(name) + "</td><td>" +
             std::to_string(c.passes) + "</td><td>" + std::to_string(c.failures) + "</td><td>" +
             std::to_string(c.units) + "</td><td>" + std::to_string(c.passed) + "</td><td>" +
             rep_pct(c.passed, c.units) + "</td><td>" + rep_pct(c.first_pass, c.units) + "</td></tr>\n";
    };
    for (const RepCounts &c : s.periods) row(c, c.period, "period");
    row(s.total, "total", "total");
    // Closed without rep_table_close because the total row is there even when there are no
    // periods, so "none" has no place here.
    h += "</tbody></table></div>\n";
}

// The opening of an inline chart that scales to the width it is given: its own
// coordinates in viewBox, no width of its own.
static void rep_svg_open(std::string &h, int width, int height, const std::string &label) {
    h += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" viewBox=\"0 0 " + std::to_string(width) + " " +
         std::to_string(height) + "\" preserveAspectRatio=\"xMinYMin meet\" role=\"img\" aria-label=\"" +
         rep_html_escape(label) + "\">\n";
}

// Yield and first-pass yield of each period of --by as pairs of bars, 0 to 100 %.
static void rep_yield_chart(std::string &h, const RepSummary &s, const RepOptions &o) {
    // Each period takes a slot of 28 units: two bars of 10 and a gap of 8.
    const int bar = 10, gap = 8, top = 20, height = 200, left = 40;
    int n = (int)s.periods.size();
    // The minimum of 320 leaves room for the legend when there are few periods: 9 periods need 40
    // + 252 + 20 = 312 and get 320, while 10 get 340.
    int width = std::max(320, left + n * (2 * bar + gap) + 20);
    rep_svg_open(h, width, top + height + 60, std::string("yield per ") + rep_by_name(o.period));
    for (int pct = 0; pct <= 100; pct += 25) {
        // SVG's y grows downwards, so percentages are subtracted from the base line: 0 % lies at
        // 220, 25 % at 170 and 100 % at 20.
        int y = top + height - pct * height / 100;
        h += "<line x1=\"" + std::to_string(left) + "\" x2=\"" + std::to_string(width - 10) + "\" y1=\"" +
             std::to_string(y) + "\" y2=\"" + std::to_string(y) + "\" class=\"grid\"/><text x=\"" +
             std::to_string(left - 4) + "\" y=\"" + std::to_string(y + 4) + "\" class=\"axis\" text-anchor=\"end\">" +
             std::to_string(pct) + "%</text>\n";
    }
    for (int i = 0; i < n; i++) {
        const RepCounts &c = s.periods[(size_t)i];
        // Half the gap goes before each pair, which centres it in its slot: the first pair starts
        // at 44, the second at 72.
        int x = left + gap / 2 + i * (2 * bar + gap);
        double values[2] = {rep_ratio(c.passed, c.units), rep_ratio(c.first_pass, c.units)};
        const char *cls[2] = {"yield", "fpy"};
        for (int k = 0; k < 2; k++) {
            // A yield of 0.75 gives a bar 150 high whose top is at 220 - 150 = 70. Ratios must lie
            // between 0 and 1, or the bar leaves the plot.
            double bh = values[k] * height;
            h += "<rect class=\"" + std::string(cls[k]) + "\" x=\"" + std::to_string(x + k * bar) + "\" y=\"" +
                 rep_num(top + height - bh) + "\" width=\"" + std::to_string(bar) + "\" height=\"" + rep_num(bh) +
                 "\"><title>" + rep_html_escape(c.period) + " " + cls[k] + " " + rep_num(100 * values[k]) + "% of " +
                 std::to_string(c.units) + " boards</title></rect>\n";
        }
        // Under each pair: the hour of "2027-01-15 14:00 +0100", the shift number of
        // "2027-01-15 shift 2 (14:00)", the day of the month of "2027-01-15".
        std::string tick = c.period;
        // The length tests keep substr from throwing on a shorter name, which is then shown whole.
        // The examples above give "14", "15/2" and "15".
        if (o.period == RepPeriod::Hour && tick.size() >= 13) tick = tick.substr(11, 2);
        else if (o.period == RepPeriod::Shift && tick.size() >= 17) tick = tick.substr(8, 2) + "/" + tick.substr(17, 1);
        else if (o.period == RepPeriod::Day && tick.size() >= 10) tick = tick.substr(8, 2);
        // x + bar is the line where the two bars meet, so the centred text sits under the middle
        // of the pair.
        h += "<text class=\"axis\" x=\"" + std::to_string(x + bar) + "\" y=\"" + std::to_string(top + height + 14) +
             "\" text-anchor=\"middle\">" + rep_html_escape(tick) + "</text>\n";
    }
    // The legend's squares use the classes of the bars, so a colour changed in the style sheet
    // changes in both. This piece also closes the svg element that rep_svg_open began.
    h += "<rect class=\"yield\" x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(top + height + 30) +
         "\" width=\"10\" height=\"10\"/><text class=\"axis\" x=\"" + std::to_string(left + 14) + "\" y=\"" +
         std::to_string(top + height + 39) + "\">yield</text><rect class=\"fpy\" x=\"" + std::to_string(left + 70) +
         "\" y=\"" + std::to_string(top + height + 30) + "\" width=\"10\" height=\"10\"/><text class=\"axis\" x=\"" +
         std::to_string(left + 84) + "\" y=\"" + std::to_string(top + height + 39) +
         "\">first-pass yield</text>\n</svg>\n";
}

// Causes as bars, most frequent first, counts on the left axis; the cumulative share as a
// line on an axis of its own, 0 to 100 % on the right.
static void rep_pareto_chart(std::string &h, const std::vector<RepCause> &causes) {
    const int left = 40, right = 44, top = 16, plot = 200, colw = 28, below = 110;
    // `most` starts at 1, not 0, because the bar heights divide by it.
    int64_t total = 0, most = 1;
    for (const RepCause &c : causes) {
        total += c.count;
        most = std::max(most, c.count);
    }
    int n = (int)causes.size();
    // 8 causes need 40 + 224 + 44 = 308 and get the minimum of 320; 10 get 364. The right margin
    // holds the percentage labels.
    int width = std::max(320, left + n * colw + right);
    int x_end = width - right;
    rep_svg_open(h, width, top + plot + below, "Pareto of failures");
    for (int k = 0; k <= 4; k++) {
        // One set of grid lines serves both axes, 50 units apart from 216 up to 16. With a highest
        // count of 10 the left labels read 0.0, 2.5, 5.0, 7.5 and 10.0 beside 0% to 100%.
        int y = top + plot - k * plot / 4;
        h += "<line x1=\"" + std::to_string(left) + "\" x2=\"" + std::to_string(x_end) + "\" y1=\"" +
             std::to_string(y) + "\" y2=\"" + std::to_string(y) + "\" class=\"grid\"/><text class=\"axis\" x=\"" +
             std::to_string(left - 4) + "\" y=\"" + std::to_string(y + 4) + "\" text-anchor=\"end\">" +
             rep_num((double)most * k / 4) + "</text><text class=\"axis cumul-axis\" x=\"" + std::to_string(x_end + 4) +
             "\" y=\"" + std::to_string(y + 4) + "\">" + std::to_string(25 * k) + "%</text>\n";
    }
    h += "<text class=\"axis\" x=\"" + std::to_string(left) + "\" y=\"10\">count</text><text class=\"axis\" x=\"" +
         std::to_string(x_end) + "\" y=\"10\">cumulative</text>\n";
    std::string line;
    int64_t running = 0;
    for (int i = 0; i < n; i++) {
        const RepCause &c = causes[(size_t)i];
        // Added before use, so a cause's share includes itself. The chart does not sort: the
        // causes must arrive by falling count, or the line loses its meaning.
        running += c.count;
        int x = left + i * colw;
        // Scaled so that the most frequent cause fills the plot: counts of 6, 3 and 1 give heights
        // of 200, 100 and 33.3.
        double bh = (double)c.count * plot / (double)most;
        std::string name = c.name.size() > 24 ? c.name.substr(0, 21) + "..." : c.name;
        h += "<rect class=\"cause\" x=\"" + std::to_string(x + 4) + "\" y=\"" + rep_num(top + plot - bh) +
             "\" width=\"" + std::to_string(colw - 8) + "\" height=\"" + rep_num(bh) + "\"><title>" +
             rep_html_escape(c.name) + ": " + std::to_string(c.count) + " (cumulative " + rep_pct(running, total) +
             ")</title></rect><text class=\"label\" transform=\"translate(" + std::to_string(x + colw / 2 + 4) + "," +
             std::to_string(top + plot + 8) + ") rotate(-60)\" text-anchor=\"end\">" + rep_html_escape(name) +
             "</text>\n";
        // The point sits at the middle of the slot, on the percentage scale. For counts of 6, 3
        // and 1 the shares are 60, 90 and 100 %, giving the points 54,96.0 then 82,36.0 and
        // 110,16.0.
        line += (line.empty() ? "" : " ") + std::to_string(x + colw / 2) + "," +
                rep_num(top + plot - plot * rep_ratio(running, total));
    }
    if (!line.empty()) h += "<polyline class=\"cumul\" points=\"" + line + "\"/>\n";
    h += "</svg>\n";
}

// Escapes its text, so callers pass it raw. Being static, it does not clash with the rep_cell of
// export.cpp.
static void rep_cell(std::string &h, const std::string &text) { h += "<td>" + rep_html_escape(text) + "</td>"; }

std::string rep_html(const RepPage &page, const RepOptions &o) {
    const RepSummary &s = page.summary;
    const char *by = rep_by_name(o.period);
    std::string training =
        o.training ? "Training records included." : std::to_string(s.training_left_out) + " training passes left out.";
    std::string h;
    // Empty elements such as meta are closed with "/>" to keep the page well-formed XML. INT64_MIN
    // and INT64_MAX stand for a window without a start or an end, and such a side is left out of
    // the sentence.
    h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n<title>QC report, station " +
         rep_html_escape(page.station_id) +
         "</title>\n<style>\nbody{font-family:sans-serif;margin:0.5em;color:#222;max-width:100%}\n"
         ".scroll{overflow-x:auto;max-width:100%}\n"
         "table{border-collapse:collapse;margin:0.5em 0 1.5em}\n"
         "td,th{border:1px solid #bbb;padding:0.2em 0.4em;text-align:right}\n"
         "td:first-child,th:first-child{text-align:left}\ntr.total{font-weight:bold}\ntr.none td{text-align:left}\n"
         "svg.chart{width:100%;height:auto;max-width:60em}\n"
         ".grid{stroke:#ddd}\n.axis,.label{font-size:11px;fill:#333}\n.yield{fill:#3a7}\n"
         ".fpy{fill:#37a}\n.cause{fill:#c54}\n.cumul{fill:none;stroke:#333;stroke-width:1.5}\n"
         "</style>\n</head>\n<body>\n<h1>Production report</h1>\n<p>Station " +
         rep_html_escape(page.station_id) + ". Times in " + rep_html_escape(o.zone) + "; periods by " + by + ". " +
         (o.since_utc_ms != INT64_MIN ? "From " + rep_local_time(o.since_utc_ms) + ". " : "") +
         (o.until_utc_ms != INT64_MAX ? "Until " + rep_local_time(o.until_utc_ms) + ". " : "") + training +
         " A board counts in the period of its first judged pass.</p>\n<h2>Summary</h2>\n";
    rep_summary_table(h, s);
    // Notes with the word "training" are dropped because the opening paragraph already says what
    // became of those passes. A new note containing that word would vanish from the page as well.
    for (const std::string &note : rep_summary_notes(s, o))
        if (note.find("training") == std::string::npos) h += "<p>" + rep_html_escape(note) + "</p>\n";
    h += std::string("<h2>Yield per ") + by + "</h2>\n";
    rep_yield_chart(h, s, o);
    h += "<h2>Failures</h2>\n";
    // Without causes a line of text replaces the chart, which would be an empty grid.
    if (page.causes.empty()) h += "<p class=\"none\">none</p>\n";
    else rep_pareto_chart(h, page.causes);
    h += "<h2>Interrupted units</h2>\n";
    rep_table_open(h, "interrupted", {"started", "state", "carried", "where", "record"});
    // Both lists share this row and differ in the state given to it. It fills five cells, matching
    // the heads above and the 5 passed to rep_table_close.
    auto half_row = [&](const RepUnitPass &u, const char *state) {
        h += "<tr>";
        rep_cell(h, rep_local_time(u.p.started_utc_ms));
        rep_cell(h, state);
        rep_cell(h, u.carried);
        rep_cell(h, "interrupted " + rep_half_done_step(u.p));
        rep_cell(h, u.p.record_id);
        h += "</tr>\n";
    };
    for (const RepUnitPass &u : page.half) half_row(u, "interrupted");
    for (const RepUnitPass &u : page.running) half_row(u, "in progress");
    rep_table_close(h, page.half.size() + page.running.size(), 5);
    h += "<h2>Addresses given to more than one board</h2>\n";
    rep_table_open(h, "duplicates", {"address", "written", "board", "board carried", "label", "result", "record"});
    // Counts entries over all addresses, not addresses, as each entry is a row of its own; at 0
    // the table shows "none".
    size_t rows = 0;
    for (const RepDuplicate &dup : page.dups)
        for (size_t i = 0; i < dup.entries.size(); i++, rows++) {
            const RecLedgerEntry &e = dup.entries[i];
            h += "<tr>";
            rep_cell(h, rep_mac(dup.address));
            rep_cell(h, rep_local_time(e.written_utc_ms));
            // boards runs parallel to entries by index. An entry past its end, or with board
            // number 0, gets a blank cell.
            rep_cell(h, i < dup.boards.size() && dup.boards[i] ? std::to_string(dup.boards[i]) : "");
            rep_cell(h, rep_mac(e.previous));
            rep_cell(h, e.label ? rep_mac(e.label) : "");
            // A recorded result of 0 prints as "0"; "none" is kept for an entry without a result.
            rep_cell(h, e.result ? std::to_string(*e.result) : "none");
            rep_cell(h, e.record_id);
            h += "</tr>\n";
        }
    rep_table_close(h, rows, 7);
    h += "</body>\n</html>\n";
    return h;
}

bool rep_write_page(const std::string &path, const std::string &page, std::string *err) {
    // In the same directory as the target, so the rename stays within one file system.
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    // A file that did not open makes ok false here, without a call to fwrite.
    bool ok = f && fwrite(page.data(), 1, page.size(), f) == page.size();
    // fclose stands before the old value of ok, so the file is closed even after a short write.
    // Its own result counts too, since buffered data may fail to reach the disk only then. The
    // rename comes last: until it succeeds, an earlier page at `path` stays as it was.
    ok = f && fclose(f) == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        *err = "cannot write " + path + ": " + strerror(errno);
        // Comes after the message is built, because remove may change errno. Its result is
        // ignored: after a failed fopen there may be nothing to remove.
        remove(tmp.c_str());
    }
    return ok;
}
