// qcreport: reports on a station's record store, read-only and safe while the station
// writes. Status 0 done, 1 the store or the output could not be had, 2 a usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "records/version.h"
#include "report/central.h"

// Turns the command line into RepOptions and a command, then runs that command on a local store or
// on the central database. Options are collected first, in any order; the zone is set next,
// because --since and --until can only be read in it. The command is then checked against its
// table entry before a store or database is opened, so a usage error returns 2 without touching
// either. Both ways end with a flush of standard output, whose failure becomes status 1.
static const char rep_usage_head[] =
    "usage: qcreport [OPTIONS] COMMAND\n"
    "\n"
    "Reports on a qcstation record store (read-only; safe while the station runs).\n"
    "\n"
    "Commands:\n";
static const char rep_usage_options[] =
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

// fmt has to hold exactly one %s, which takes arg; a message with no value to show is passed as
// arg under a bare "%s". The status comes back so that main can return the call directly.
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
        // Takes the next argument and moves i past it, so the loop never reads a value as an
        // option: in --store --csv the store is named "--csv". nullptr means the command line
        // ended.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--help" || a == "-h") {
            fputs(rep_usage_head, stdout);
            fputs(rep_commands_usage().c_str(), stdout);
            fputs(rep_usage_options, stdout);
            return 0;
        } else if (a == "--version") {
            printf("qcreport %s\n", qc_version());
            return 0;
        } else if (a == "--training") {
            o.training = true;
        } else if (a == "--store" || a == "--tz" || a == "--by" || a == "--shifts" || a == "--since" ||
                   a == "--until" || a == "--central" || a == "--station") {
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
                words.push_back(a);  // times are read once the zone is set
                words.push_back(v);
            }
        } else if (a.size() > 1 && a[0] == '-' && a != "--csv" && a != "--jsonl") {
            // A lone "-" is too short to count as an option and joins the command's words, as
            // --csv and --jsonl do.
            return rep_usage_error("unknown option %s", a.c_str());
        } else {
            words.push_back(a);
        }
    }
    std::string err;
    if (!rep_zone_set(&o.zone, &err)) return rep_usage_error("%s", err.c_str());
    std::vector<std::string> cmd;
    for (size_t i = 0; i < words.size(); i++) {
        if (words[i] == "--since" || words[i] == "--until") {
            // words[i + 1] exists because the first loop pushed each of these two options together
            // with its value. With --since 2027-01-15 --tz UTC the time is read in UTC although
            // --tz came later.
            int64_t *t = words[i] == "--since" ? &o.since_utc_ms : &o.until_utc_ms;
            if (!rep_parse_time(words[i + 1].c_str(), t))
                return rep_usage_error("not a time: \"%s\" (YYYY-MM-DD[THH:MM[:SS]][Z])", words[i + 1].c_str());
            i++;
        } else {
            cmd.push_back(words[i]);
        }
    }
    if (cmd.empty()) return rep_usage_error("%s", "no command given");
    const RepCommand *rc = rep_command(cmd[0]);
    if (rc == nullptr) return rep_usage_error("unknown command \"%s\"", cmd[0].c_str());
    if (rc->local == nullptr && rc->from_data == nullptr && central.empty())
        return rep_usage_error("%s needs --central", rc->name);
    if (!station.empty() && central.empty()) return rep_usage_error("%s", "--station needs --central");
    // cmd[0] is the command itself, so the count is 2 when its args text is not empty and 1 when
    // it is. The check that follows reads cmd[1] and relies on this.
    if (cmd.size() != (*rc->args ? 2u : 1u)) return rep_usage_error("%s: wrong number of arguments", rc->name);
    if (rc->check && !rc->check(cmd[1], &err)) return rep_usage_error("%s", err.c_str());

    if (!central.empty()) {
        if (!rep_central(o, central, station, cmd, &err)) {
            fprintf(stderr, "qcreport: %s\n", err.c_str());
            return 1;
        }
        return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
    }

    RecError rerr;
    RecReader *r = rec_read_open(o.store.c_str(), &rerr);
    if (!r) {
        fprintf(stderr, "qcreport: %s\n", rerr.text);
        return 1;
    }
    RepCall call{o, cmd, &err};
    bool ok;
    // One of local and from_data is set here: without --central, a command with neither was turned
    // away above.
    if (rc->local) {
        ok = rc->local(r, call);
    } else {
        RepData d;
        ok = rep_load(r, o, &d, &err) && rc->from_data(d, call);
    }
    rec_read_close(r);
    // Output is buffered, so a full disk may show only at the flush. It is tested only after
    // success, so that err keeps the message of an earlier failure.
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
