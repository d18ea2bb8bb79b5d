// The report as one self-contained HTML page for the factory floor: no script, no file
// beside it; the charts are inline SVG drawn here. Written as well-formed XML throughout,
// so an XML parser can check the page and every chart in it.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "report/report.h"

// Turns a RepData into one page held in a string and writes it to disk. rep_html asks the report
// functions for the figures, then appends the sections to h in page order: summary table, yield
// chart, Pareto chart, interrupted units, duplicate addresses. Text from the records has to pass
// through this escape on its way into the markup, by rep_cell or by a direct call, or the page may
// stop being well-formed. rep_write_page then puts the finished string in place as a whole.
std::string rep_html_escape(const std::string &utf8) {
    std::string out;
    out.reserve(utf8.size());
    // Going byte by byte works for UTF-8, since the bytes of a multi-byte character are all 0x80
    // or above and match none of these cases.
    for (char c : utf8) switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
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

static std::string rep_num(double v) {
    char b[32];
    snprintf(b, sizeof b, "%.1f", v);
    return b;
}

static void rep_summary_table(std::string &h, const RepSummary &s) {
    h += "<table class=\"summary\"><thead><tr><th>period</th><th>passes</th><th>fails</th>"
         "<th>units</th><th>passed</th><th>yield</th><th>1st-pass</th></tr></thead><tbody>\n";
    // cls goes into the markup unescaped, so pass literals; name is escaped. Both shares are taken
    // of units, not passes: 10 passes over 8 units with 7 passed make 87.5%.
    auto row = [&](const RepCounts &c, const std::string &name, const char *cls) {
        h += std::string("<tr class=\"") + cls + "\"><td>" + rep_html_escape(name) + "</td><td>" +
             std::to_string(c.passes) + "</td><td>" + std::to_string(c.failures) + "</td><td>" +
             std::to_string(c.units) + "</td><td>" + std::to_string(c.passed) + "</td><td>" +
             rep_pct(c.passed, c.units) + "</td><td>" + rep_pct(c.first_pass, c.units) + "</td></tr>\n";
    };
    for (const RepCounts &c : s.periods) row(c, c.period, "period");
    row(s.total, "total", "total");
    h += "</tbody></table>\n";
}

// Yield and first-pass yield of each hour as pairs of bars, 0 to 100 %.
static void rep_yield_chart(std::string &h, const RepSummary &hours) {
    const int bar = 10, gap = 8, top = 20, height = 200, left = 40;
    int n = (int)hours.periods.size();
    // Each hour takes 2 * 10 + 8 = 28 pixels, so 24 hours make 40 + 672 + 20 = 732. Short periods
    // are widened to 320, which leaves room for the legend below.
    int width = left + n * (2 * bar + gap) + 20;
    if (width < 320) width = 320;
    h += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(top + height + 60) + "\" role=\"img\" aria-label=\"yield per hour\">\n";
    for (int pct = 0; pct <= 100; pct += 25) {
        // SVG counts y downwards, so the value is taken off the baseline at 220: 75 % lies at 220
        // - 150 = 70.
        int y = top + height - pct * height / 100;
        h += "<line x1=\"" + std::to_string(left) + "\" x2=\"" + std::to_string(width - 10) + "\" y1=\"" +
             std::to_string(y) + "\" y2=\"" + std::to_string(y) + "\" class=\"grid\"/><text x=\"" +
             std::to_string(left - 4) + "\" y=\"" + std::to_string(y + 4) + "\" class=\"axis\" text-anchor=\"end\">" +
             std::to_string(pct) + "%</text>\n";
    }
    for (int i = 0; i < n; i++) {
        const RepCounts &c = hours.periods[(size_t)i];
        // Half a gap comes before the first pair, so the pairs start at 44, 72, 100 and so on.
        int x = left + gap / 2 + i * (2 * bar + gap);
        double values[2] = {rep_ratio(c.passed, c.units), rep_ratio(c.first_pass, c.units)};
        const char *cls[2] = {"yield", "fpy"};
        for (int k = 0; k < 2; k++) {
            // A yield of 87.5 % gives a bar 175 high whose top is at 220 - 175 = 45; a rect is
            // placed by its top edge.
            double bh = values[k] * height;
            h += "<rect class=\"" + std::string(cls[k]) + "\" x=\"" + std::to_string(x + k * bar) + "\" y=\"" +
                 rep_num(top + height - bh) + "\" width=\"" + std::to_string(bar) + "\" height=\"" + rep_num(bh) +
                 "\"><title>" + rep_html_escape(c.period) + " " + cls[k] + " " + rep_num(100 * values[k]) + "% of " +
                 std::to_string(c.units) + " units</title></rect>\n";
        }
        // The hour of day under each pair of bars: "14" of "2027-01-15 14:00 +0100".
        std::string hour = c.period.size() >= 13 ? c.period.substr(11, 2) : c.period;
        h += "<text class=\"axis\" x=\"" + std::to_string(x + bar) + "\" y=\"" + std::to_string(top + height + 14) +
             "\" text-anchor=\"middle\">" + rep_html_escape(hour) + "</text>\n";
    }
    h += "<rect class=\"yield\" x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(top + height + 30) +
         "\" width=\"10\" height=\"10\"/><text class=\"axis\" x=\"" + std::to_string(left + 14) + "\" y=\"" +
         std::to_string(top + height + 39) + "\">yield</text><rect class=\"fpy\" x=\"" + std::to_string(left + 70) +
         "\" y=\"" + std::to_string(top + height + 30) + "\" width=\"10\" height=\"10\"/><text class=\"axis\" x=\"" +
         std::to_string(left + 84) + "\" y=\"" + std::to_string(top + height + 39) +
         "\">first-pass yield</text>\n</svg>\n";
}

// Causes as horizontal bars, most frequent on top, with the cumulative share as a line.
static void rep_pareto_chart(std::string &h, const std::vector<RepCause> &causes) {
    const int label = 300, barmax = 300, rowh = 22, top = 24, cumul = label + barmax + 60;
    // most starts at 1, which keeps the division for the bar width defined even if all counts are
    // 0.
    int64_t total = 0, most = 1;
    for (const RepCause &c : causes) {
        total += c.count;
        if (c.count > most) most = c.count;
    }
    int height = top + (int)causes.size() * rowh + 10;
    h += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" + std::to_string(cumul + 60) +
         "\" height=\"" + std::to_string(height) +
         "\" role=\"img\" aria-label=\"Pareto of failures\">\n<text class=\"axis\" x=\"" + std::to_string(cumul) +
         "\" y=\"14\">cumul.</text>\n";
    std::string line;
    int64_t running = 0;
    for (size_t i = 0; i < causes.size(); i++) {
        const RepCause &c = causes[i];
        running += c.count;
        int y = top + (int)i * rowh;
        // With counts 5, 3 and 2 the largest fills all 300 pixels and the second gets 3 * 300 / 5
        // = 180.
        double w = (double)c.count * barmax / (double)most;
        std::string name = c.name.size() > 48 ? c.name.substr(0, 45) + "..." : c.name;
        h += "<text class=\"label\" x=\"" + std::to_string(label - 6) + "\" y=\"" + std::to_string(y + 15) +
             "\" text-anchor=\"end\">" + rep_html_escape(name) + "</text><rect class=\"cause\" x=\"" +
             std::to_string(label) + "\" y=\"" + std::to_string(y + 3) + "\" width=\"" + rep_num(w) + "\" height=\"" +
             std::to_string(rowh - 6) + "\"><title>" + rep_html_escape(c.name) + ": " + std::to_string(c.count) +
             "</title></rect><text class=\"axis\" x=\"" + rep_num(label + w + 4) + "\" y=\"" + std::to_string(y + 15) +
             "\">" + std::to_string(c.count) + "</text><text class=\"axis\" x=\"" + std::to_string(cumul) + "\" y=\"" +
             std::to_string(y + 15) + "\">" + rep_pct(running, total) + "</text>\n";
        // The line uses the same 300 pixels for 0 to 100 % of the total, not for the largest
        // count: after 5 and 3 of 10 it stands at 300 + 300 * 0.8 = 540, level with the middle of
        // the second row at 24 + 22 + 11 = 57. The causes must arrive sorted by count, as nothing
        // here orders them.
        line += (line.empty() ? "" : " ") + rep_num(label + barmax * rep_ratio(running, total)) + "," +
                std::to_string(y + rowh / 2);
    }
    if (!line.empty()) h += "<polyline class=\"cumul\" points=\"" + line + "\"/>\n";
    h += "</svg>\n";
}

static void rep_cell(std::string &h, const std::string &text) { h += "<td>" + rep_html_escape(text) + "</td>"; }

std::string rep_html(const RepData &d, const RepOptions &o) {
    RepSummary s = rep_summary(d, o);
    // The chart is per hour whatever period the table uses, so the summary is computed a second
    // time from a changed copy of the options.
    RepOptions hourly = o;
    hourly.period = RepPeriod::Hour;
    RepSummary hours = rep_summary(d, hourly);
    std::vector<RepCause> causes = rep_pareto(d, o);
    std::vector<const RecPass *> running;
    // This call fills running as well, so it must come before the loop over that list below.
    std::vector<const RecPass *> half = rep_interrupted(d, &running);
    std::vector<RepDuplicate> dups = rep_duplicates(d.ledger);
    const char *by = o.period == RepPeriod::Hour ? "hour" : o.period == RepPeriod::Day ? "day" : "shift";
    std::string h;
    // INT64_MIN and INT64_MAX stand for an open start or end, and the sentence for that bound is
    // then left out.
    h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>QC "
         "report, station " +
         rep_html_escape(d.station_id) +
         "</title>\n<style>\nbody{font-family:sans-serif;margin:1.5em;color:#222}\n"
         "table{border-collapse:collapse;margin:0.5em 0 1.5em}\n"
         "td,th{border:1px solid #bbb;padding:0.2em 0.6em;text-align:right}\n"
         "td:first-child,th:first-child{text-align:left}\ntr.total{font-weight:bold}\n"
         ".grid{stroke:#ddd}\n.axis,.label{font-size:11px;fill:#333}\n.yield{fill:#3a7}\n"
         ".fpy{fill:#37a}\n.cause{fill:#c54}\n.cumul{fill:none;stroke:#333;stroke-width:1.5}\n"
         "</style>\n</head>\n<body>\n<h1>Production report</h1>\n<p>Station " +
         rep_html_escape(d.station_id) + ". Times in " + rep_html_escape(o.zone) + "; periods by " + by + ". " +
         (o.since_utc_ms != INT64_MIN ? "From " + rep_local_time(o.since_utc_ms) + ". " : "") +
         (o.until_utc_ms != INT64_MAX ? "Until " + rep_local_time(o.until_utc_ms) + ". " : "") +
         (o.training ? "Training records included." : "Training records left out.") + "</p>\n<h2>Summary</h2>\n";
    rep_summary_table(h, s);
    h += "<h2>Yield per hour</h2>\n";
    rep_yield_chart(h, hours);
    h += "<h2>Failures</h2>\n";
    rep_pareto_chart(h, causes);
    h += "<h2>Interrupted units</h2>\n<table class=\"interrupted\"><thead><tr><th>started</th>"
         "<th>state</th><th>carried</th><th>step</th><th>record</th></tr></thead><tbody>\n";
    auto half_row = [&](const RecPass *p, const char *state) {
        h += "<tr>";
        rep_cell(h, rep_local_time(p->started_utc_ms));
        rep_cell(h, state);
        rep_cell(h, rep_mac(p->carried));
        rep_cell(h, rep_half_done_step(*p));
        rep_cell(h, p->record_id);
        h += "</tr>\n";
    };
    for (const RecPass *p : half) half_row(p, "interrupted");
    for (const RecPass *p : running) half_row(p, "in progress");
    h += "</tbody></table>\n<h2>Addresses given to more than one unit</h2>\n<table "
         "class=\"duplicates\"><thead><tr><th>address</th><th>written</th><th>unit that "
         "carried</th><th>label</th><th>result</th><th>record</th></tr></thead><tbody>\n";
    for (const RepDuplicate &dup : dups)
        for (const RecLedgerEntry &e : dup.entries) {
            h += "<tr>";
            rep_cell(h, rep_mac(dup.address));
            rep_cell(h, rep_local_time(e.written_utc_ms));
            rep_cell(h, rep_mac(e.previous));
            rep_cell(h, e.label ? rep_mac(e.label) : "");
            // An absent result reads "none" to tell it from a stored 0.
            rep_cell(h, e.result ? std::to_string(*e.result) : "none");
            rep_cell(h, e.record_id);
            h += "</tr>\n";
        }
    h += "</tbody></table>\n</body>\n</html>\n";
    return h;
}

bool rep_write_page(const std::string &path, const std::string &page, std::string *err) {
    // The page is built under a temporary name in the same directory, so the rename stays on one
    // file system and replaces the old page in one step; a reader finds either the old page or the
    // new one.
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    bool ok = f && fwrite(page.data(), 1, page.size(), f) == page.size();
    // fclose comes before ok in the chain so that the file is closed even after a short write, and
    // its result counts because buffered data may fail only now. The rename runs only if both went
    // well.
    ok = f && fclose(f) == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        *err = "cannot write " + path + ": " + strerror(errno);
        // The page already at path is left as it was by a failure; just the partial copy goes.
        remove(tmp.c_str());
    }
    return ok;
}
