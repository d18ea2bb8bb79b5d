// qcreport: reports on a station's record store, read-only and safe while the station
// writes. Status 0 done, 1 the store or the output could not be had, 2 a usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "records/version.h"
#include "report/central.h"
#include "report/report.h"

// Turns the command line into options and words, checks them, and runs one report. Arguments are
// read in two rounds because --since and --until depend on the time zone, which may come later on
// the line. Usage errors return before a database or store is opened. With --central, rep_central
// does the whole command and main ends there. Otherwise a reader is opened on the store: export
// and unit query it directly, while the other commands load everything through rep_load and
// compute from that. Output goes to stdout, apart from the html page, and messages go to stderr.
static const char rep_usage[] =
    "usage: qcreport [OPTIONS] COMMAND\n"
    "\n"
    "Reports on a qcstation record store (read-only; safe while the station runs).\n"
    "\n"
    "Commands:\n"
    "  summary            passes, failures, units, yield and first-pass yield per period\n"
    "  failures           failing table rows, checks and download results by count (Pareto)\n"
    "  unit ADDRESS       every pass of one unit (12 hex digits), oldest first\n"
    "  duplicates         addresses given to more than one unit\n"
    "  interrupted        units left half done, with the step they were in\n"
    "  export --csv       every record, one line each (RFC 4180)\n"
    "  export --jsonl     every record as one JSON object a line, table rows nested\n"
    "  html OUT           one self-contained HTML page: summary, charts, lists\n"
    "  stations           with --central: every station, its last record and its backlog\n"
    "  ranges             with --central: every station's phase-2 address ranges, and overlaps\n"
    "  conflicts          with --central: addresses the factory's ledger found given twice\n"
    "\n"
    "Options:\n"
    "  --store FILE       the store (default $QCSTATION_RECORDS, else qcstation.db)\n"
    "  --tz ZONE          local time zone of times and periods (default $TZ, else the\n"
    "                     system's), e.g. Europe/Berlin or UTC\n"
    "  --by hour|shift|day  periods of the summary (default day)\n"
    "  --shifts LIST      shift starts, e.g. 06:00,14:00,22:00 (the default)\n"
    "  --since TIME       only passes that started at TIME or later\n"
    "  --until TIME       only passes that started before TIME\n"
    "                     TIME: YYYY-MM-DD[THH:MM[:SS]] local, or with a trailing Z for UTC\n"
    "  --training         include training records (left out by default)\n"
    "  --central CONNINFO  the factory's PostgreSQL database instead of a store (a libpq\n"
    "                     connection string without a password: ~/.pgpass or PGPASSWORD)\n"
    "  --station ID       with --central: only that station's records\n"
    "  --help, --version\n";

// fmt must take exactly one string argument. Callers with nothing to insert, or with a finished
// message, pass "%s" as the format and the message as arg, so a percent sign in it is printed as
// it stands. The result is the exit status, which lets main report and leave in one return
// statement.
static int rep_usage_error(const char *fmt, const char *arg) {
    fprintf(stderr, "qcreport: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n(qcreport --help lists the commands and options)\n");
    return 2;
}

int main(int argc, char **argv) {
    RepOptions o;
    o.store = rec_default_path();
    std::string central, station;
    std::vector<std::string> words;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Moves i onto the value, so the loop does not read it again as an argument of its own. At
        // the end of the line it gives null and leaves i alone.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--help" || a == "-h") {
            fputs(rep_usage, stdout);
            return 0;
        } else if (a == "--version") {
            printf("qcreport %s\n", qc_version());
            return 0;
        } else if (a == "--training") {
            o.training = true;
        } else if (a == "--store" || a == "--tz" || a == "--by" || a == "--shifts" || a == "--since" ||
                   a == "--until" || a == "--central" || a == "--station") {
            // One check serves every option that takes a value. The next argument is taken
            // whatever it looks like: "--store --training" names a store called "--training".
            if (!(v = value())) return rep_usage_error("%s needs a value", a.c_str());
            if (a == "--store") o.store = v;
            else if (a == "--central") central = v;
            else if (a == "--station") station = v;
            else if (a == "--tz") o.zone = v;
            else if (a == "--by") {
                if (!strcmp(v, "hour")) o.period = RepPeriod::Hour;
                else if (!strcmp(v, "shift")) o.period = RepPeriod::Shift;
                else if (!strcmp(v, "day")) o.period = RepPeriod::Day;
                else return rep_usage_error("--by takes hour, shift or day, not \"%s\"", v);
            } else if (a == "--shifts") {
                if (!rep_parse_shifts(v, &o.shifts))
                    return rep_usage_error("--shifts takes ascending HH:MM,HH:MM,..., not \"%s\"", v);
            } else {
                // The option and its value go in as neighbours, and the later loop relies on that
                // when it reads words[i + 1].
                words.push_back(a);  // times are read once the zone is set
                words.push_back(v);
            }
        } else if (a.size() > 1 && a[0] == '-' && a != "--csv" && a != "--jsonl") {
            return rep_usage_error("unknown option %s", a.c_str());
        } else {
            // Besides plain words, a lone "-" and the export formats --csv and --jsonl end up
            // here, as they belong to the command.
            words.push_back(a);
        }
    }
    std::string err;
    // Has to come before any rep_parse_time call, which reads times without a Z in the zone set
    // here. Thus "--since 2027-01-15 --tz UTC" means midnight UTC although the zone comes second.
    if (!rep_zone_set(&o.zone, &err)) return rep_usage_error("%s", err.c_str());
    std::vector<std::string> cmd;
    for (size_t i = 0; i < words.size(); i++) {
        if (words[i] == "--since" || words[i] == "--until") {
            // A repeated option overwrites the earlier value, so the last --since or --until
            // counts.
            int64_t *t = words[i] == "--since" ? &o.since_utc_ms : &o.until_utc_ms;
            if (!rep_parse_time(words[i + 1].c_str(), t))
                return rep_usage_error("not a time: \"%s\" (YYYY-MM-DD[THH:MM[:SS]][Z])", words[i + 1].c_str());
            // Steps over the time just parsed, which would otherwise be taken for a command word.
            i++;
        } else {
            cmd.push_back(words[i]);
        }
    }
    if (cmd.empty()) return rep_usage_error("%s", "no command given");
    const std::string &c = cmd[0];
    // Counts the command word itself: "unit 02A0B1C2D3E4" is 2 and "summary" is 1. Only after
    // cmd.size() has been compared with it may cmd[1] be read.
    size_t want = c == "unit" || c == "html" || c == "export" ? 2 : 1;
    bool factory_only = c == "stations" || c == "ranges" || c == "conflicts";
    if (c != "summary" && c != "failures" && c != "unit" && c != "duplicates" && c != "interrupted" && c != "export" &&
        c != "html" && !factory_only)
        return rep_usage_error("unknown command \"%s\"", c.c_str());
    if (factory_only && central.empty()) return rep_usage_error("%s needs --central", c.c_str());
    if (!station.empty() && central.empty()) return rep_usage_error("%s", "--station needs --central");
    if (cmd.size() != want) return rep_usage_error("%s: wrong number of arguments", c.c_str());
    if (c == "export" && cmd[1] != "--csv" && cmd[1] != "--jsonl")
        return rep_usage_error("export takes --csv or --jsonl, not \"%s\"", cmd[1].c_str());
    // Stays zero for every command but unit. Parsing it here makes a malformed address a usage
    // error with status 2 instead of a failed lookup.
    RecMac unit{};
    if (c == "unit" && !rec_mac_parse(cmd[1].c_str(), &unit))
        return rep_usage_error("not an address of 12 hex digits: \"%s\"", cmd[1].c_str());

    if (!central.empty()) {
        // The command words are handed over as typed, so the address of a unit command goes along
        // as text and not as the parsed value.
        if (!rep_central(o, central, station, cmd, &err)) {
            fprintf(stderr, "qcreport: %s\n", err.c_str());
            return 1;
        }
        // Output is buffered, so a full disk may show only at the flush; ferror also catches a
        // write that failed earlier.
        return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
    }

    RecError rerr;
    RecReader *r = rec_read_open(o.store.c_str(), &rerr);
    if (!r) {
        fprintf(stderr, "qcreport: %s\n", rerr.text);
        return 1;
    }
    // Used by export and unit only. The other commands go through rep_load, which builds its own
    // query without the --since limit.
    RecQuery q;
    q.since_utc_ms = o.since_utc_ms;
    q.until_utc_ms = o.until_utc_ms;
    q.training = o.training;
    bool ok = true;
    if (c == "export") {
        ok = cmd[1] == "--csv" ? rep_export_csv(r, q, stdout, &err) : rep_export_jsonl(r, q, stdout, &err);
    } else if (c == "unit") {
        std::vector<RecPass> passes;
        // Narrows the query to the one address; the time limits and the training choice set above
        // still apply to it.
        q.address = unit;
        ok = rec_read_passes(r, q, rep_collect, &passes, &rerr);
        if (ok) rep_print_unit(stdout, passes);
        else err = rerr.text;
    } else {
        RepData d;
        // Each step below tests ok first, so a failed load prints no report and err keeps its
        // reason.
        ok = rep_load(r, o, &d, &err);
        if (ok && c == "summary") rep_print_summary(stdout, rep_summary(d, o), o);
        if (ok && c == "failures") rep_print_failures(stdout, rep_pareto(d, o));
        // Works on the ledger alone, so --since and --until do not narrow this list.
        if (ok && c == "duplicates") rep_print_duplicates(stdout, rep_duplicates(d.ledger));
        if (ok && c == "interrupted") {
            std::vector<const RecPass *> running;
            // Both lists point into d.passes, so they have to be printed while d is still in
            // scope.
            std::vector<const RecPass *> half = rep_interrupted(d, &running);
            rep_print_interrupted(stdout, half, running);
        }
        if (ok && c == "html") ok = rep_write_page(cmd[1], rep_html(d, o), &err);
    }
    rec_read_close(r);
    // Checked only when all went well so far, so that an earlier and more telling message in err
    // is not replaced.
    if (ok && (fflush(stdout) != 0 || ferror(stdout))) {
        ok = false;
        err = "cannot write to standard output";
    }
    if (!ok) {
        fprintf(stderr, "qcreport: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
