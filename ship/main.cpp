// qcship: copies a station's finished and interrupted records from its store to the
// factory's PostgreSQL database, beside the running station. Status 0 for an orderly end
// (SIGTERM, --once caught up, --init done), 1 when the store or the database cannot be
// had (--once and --init; the loop keeps retrying), 2 for a usage or settings error (the
// service does not restart on it), 3 when another shipper held the station's lock longer
// than the server takes to drop a dead session's, or (--once) the store may not ship its
// station (the service restarts on it).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <libpq-fe.h>

#include "records/version.h"
#include "ship/ship.h"

// Turns the command line into a ShipArgs and runs one mode from it: enrolling, preparing the
// schema, pruning, printing the station id, or the shipping loop. The one-shot modes connect, do
// their work, disconnect and return the exit status. The loop builds up an open store, a checked
// connection and a claim on the station, in that order, and sends batches once it has all three. A
// failure drops only what it spoiled, and the next round rebuilds that. The signal handlers share
// just the ship_stop flag with the loop, which looks at it between steps and during pauses.
static const char ship_usage[] =
    "usage: qcship [OPTIONS]\n"
    "\n"
    "Copies a station's finished and interrupted records (never training ones) from its\n"
    "record store to the factory's PostgreSQL database, in batches, each in one transaction.\n"
    "The store is opened read-only; the station never waits for qcship.\n"
    "\n"
    "The database: QCSHIP_DATABASE, a libpq connection string or URI without a password\n"
    "(the password file ~/.pgpass or PGPASSFILE, or PGPASSWORD, gives it); sslmode in it\n"
    "is honoured.\n"
    "\n"
    "Options:\n"
    "  --store FILE        the store (default $QCSTATION_RECORDS, else qcstation.db)\n"
    "  --init              create or migrate the central schema (an owner's connection), exit\n"
    "  --enroll ROLE       bind the station (of --store, or --station-id ID) to the login\n"
    "                      role, made when missing (an owner's connection), print its settings\n"
    "  --move              with --enroll: re-bind after the store moved or was restored\n"
    "  --station-id [ID]   without --enroll: print the store's station id and exit\n"
    "  --prune             remove heartbeats older than --keep-days, the last one of each\n"
    "                      station kept (an owner's connection), exit\n"
    "  --keep-days N       heartbeats --prune keeps (default 30, 1 to 36500)\n"
    "  --once              ship until nothing is left, then exit (status 1 if the database\n"
    "                      cannot be had)\n"
    "  --batch N           records per batch (default 500, 1 to 10000)\n"
    "  --interval SECONDS  pause when caught up (default 1)\n"
    "  --retry-max SECONDS longest pause between attempts while the database is away\n"
    "                      (default 30)\n"
    "  --heartbeat SECONDS heartbeat while idle (default 60)\n"
    "  --help, --version\n";

// Written by the handler and read by the loop; volatile sig_atomic_t is the type the language
// allows for that.
static volatile sig_atomic_t ship_stop = 0;

// A further signal starts the 20 seconds anew, because alarm replaces the one pending.
static void ship_on_stop(int) {
    ship_stop = 1;
    // The batch in flight gets this long to commit or roll back; after that the process
    // ends, and the server rolls back what the connection left open.
    alarm(20);
}

// Runs in signal context, possibly in the middle of a libpq or stdio call, so it keeps to write
// and _exit, which are async-signal-safe. fprintf or exit could deadlock or run cleanup on
// half-changed state.
static void ship_on_alarm(int) {
    static const char msg[] = "qcship: the batch in flight did not end within 20 s; stopping\n";
    // The size less one leaves out the terminating zero byte.
    ssize_t n = write(2, msg, sizeof msg - 1);
    (void)n;
    _exit(1);
}

// The attribute lets the compiler check arguments against the format. Messages that come from the
// server or the store are passed through "%s", since a percent sign in them would otherwise be
// read as a conversion.
static void ship_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void ship_log(const char *fmt, ...) {
    // A longer message is cut to 1023 characters; vsnprintf ends it with a zero byte in either
    // case.
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "qcship: %s\n", line);
    fflush(stderr);
}

// Monotonic time, so setting the system clock neither stretches a pause nor triggers a heartbeat.
// The value has meaning only as a difference from another one.
static double ship_now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sleeps in short steps so that SIGTERM ends the pause at once.
static void ship_pause(double seconds) {
    // The deadline is fixed once, so the overshoot of the single sleeps does not add up over a
    // long pause.
    double until = ship_now_s() + seconds;
    while (!ship_stop && ship_now_s() < until) {
        double left = until - ship_now_s();
        double step = left < 0.05 ? left : 0.05;
        // timespec wants whole seconds and nanoseconds apart: a step of 0.05 becomes 0 s and about
        // 50000000 ns.
        timespec ts{(time_t)step, (long)((step - (double)(time_t)step) * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

// Accepts text that is a number to its last character and lies within lo and hi, both included;
// otherwise out keeps its value.
static bool ship_number(const char *text, double lo, double hi, double *out) {
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // An empty text, trailing characters and a value out of double's range are all refused. The
    // range test is written as a negated "inside" so that NaN, for which each comparison is false,
    // is refused too.
    if (!*text || *end || errno || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

// fmt must hold exactly one %s, which takes arg. The return value is the exit status for a usage
// error, so main can return the call itself.
static int ship_usage_error(const char *fmt, const char *arg) {
    fprintf(stderr, "qcship: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n(qcship --help lists the options)\n");
    return 2;
}

// The initial values are the defaults that the usage text states; a change to one belongs in both
// places.
struct ShipArgs {
    std::string store;
    bool init = false, once = false, prune = false;
    // Enrollment: the role, the station id given (else the store's), whether to re-bind.
    std::string enroll, station_id;
    // store_given tells a --store on the command line from the default path, as only the former
    // clashes with a station id. show_station is set by --station-id without a value.
    bool store_given = false, show_station = false, move = false;
    int batch = SHIP_BATCH_DEFAULT, keep_days = 30;
    double interval = 1, retry_max = 30, heartbeat = 60;
};

// from receives the schema version that ship_init found, for the log line. ship_secure runs only
// after ship_init succeeded, and err holds the reason of whichever step failed first.
static int ship_init_only(const char *conninfo) {
    ShipError err;
    ShipDb *db = ship_connect(conninfo, &err);
    int from = 0;
    bool ok = db && ship_init(db, &from, &err);
    ok = ok && ship_secure(db, &err);
    if (ok)
        ship_log("central schema at version %d (found %d) on %s", SHIP_SCHEMA_VERSION, from, ship_describe(db).c_str());
    else ship_log("%s", err.text);
    // Comes after the log line because ship_describe still needs the connection.
    ship_disconnect(db);
    return ok ? 0 : 1;
}

// The store's station id, read from the store; "" (logged) when it cannot be read.
static std::string ship_store_station(const std::string &path) {
    RecError rerr;
    RecShipReader *r = rec_ship_open(path.c_str(), &rerr);
    if (!r) {
        ship_log("%s", rerr.text);
        return "";
    }
    // Copied into a string of its own before the reader is closed.
    std::string id = rec_ship_station_id(r);
    rec_ship_close(r);
    return id;
}

// What the admin puts in the station's settings: the owner's connection with the role's name.
static std::string ship_station_conninfo(const char *conninfo, const std::string &role) {
    // Only the keywords listed in keep are carried over, so the owner's user name and password do
    // not end up in the printed settings.
    std::string out;
    PQconninfoOption *opts = PQconninfoParse(conninfo, nullptr);
    for (PQconninfoOption *o = opts; o && o->keyword; o++) {
        static const char *const keep[] = {"host", "hostaddr", "port", "dbname", "sslmode", "sslrootcert", nullptr};
        for (const char *const *k = keep; *k; k++)
            if (!strcmp(o->keyword, *k) && o->val && *o->val) {
                std::string v;
                // Inside a connection string a quote or backslash needs a backslash before it:
                // it's becomes it\'s.
                for (const char *p = o->val; *p; p++) v += std::string(*p == '\'' || *p == '\\' ? "\\" : "") + *p;
                // A value that needed no escaping and has none of these characters stays bare, as
                // in port=5432. Others are put in single quotes, so a database called my db gives
                // dbname='my db'.
                bool plain = v == o->val && !strpbrk(o->val, " \t\"$`");
                out += std::string(o->keyword) + "=" + (plain ? v : "'" + v + "'") + " ";
            }
    }
    // Freed only after the loop, as o->keyword and o->val point into this array.
    PQconninfoFree(opts);
    return out + "user=" + role;
}

// The binding comes either from the id given, in which case no store is opened, or from the store
// itself. The store is read before connecting, so an unreadable one ends the command without
// touching the database.
static int ship_enroll_only(const ShipArgs &a, const char *conninfo) {
    ShipBinding b;
    ShipError err;
    if (!a.station_id.empty()) {
        b.station_id = a.station_id;
    } else {
        b.station_id = ship_store_station(a.store);
        if (b.station_id.empty()) return 1;
        if (!ship_store_binding(a.store.c_str(), b.station_id, &b, &err)) {
            ship_log("%s", err.text);
            return 1;
        }
    }
    ShipDb *db = ship_connect(conninfo, &err);
    std::string done;
    // A failed connection skips the enrollment; err then holds the connection's reason and is
    // logged below like an enrollment's.
    bool ok = db && ship_enroll(db, a.enroll, b, a.move, &done, &err);
    ship_disconnect(db);
    if (!ok) {
        ship_log("%s", err.text);
        return 1;
    }
    ship_log("%s", done.c_str());
    // The settings go to standard output and the log to standard error, so the output can be
    // redirected into a settings file without log lines in it.
    printf(
        "# The settings of the station's shipper (/etc/qcstation/qcship/NAME.env, root's, mode 0600):\n"
        "QCSHIP_DATABASE=\"%s\"\n"
        "# The role has no password: set one (ALTER ROLE %s PASSWORD '...', or \\password %s in psql)\n"
        "# and put it here as PGPASSWORD=..., or in a password file (PGPASSFILE=...); or give the\n"
        "# role a client certificate (sslcert=, sslkey= in QCSHIP_DATABASE, cert in pg_hba.conf).\n",
        ship_station_conninfo(conninfo, a.enroll).c_str(), a.enroll.c_str(), a.enroll.c_str());
    return 0;
}

static int ship_prune_only(const char *conninfo, int days) {
    ShipError err;
    ShipDb *db = ship_connect(conninfo, &err);
    int64_t removed = 0;
    // removed is filled in by ship_prune and logged only on success; after a failure it says
    // nothing.
    bool ok = db && ship_prune(db, days, &removed, &err);
    if (ok) ship_log("removed %lld heartbeats older than %d days", (long long)removed, days);
    else ship_log("%s", err.text);
    ship_disconnect(db);
    return ok ? 0 : 1;
}

// The shipping loop; returns the exit status.
static int ship_loop(const ShipArgs &a, const char *conninfo) {
    ShipDb *db = nullptr;
    RecShipReader *store = nullptr;
    ShipState st;
    // held_since is -1 while no other session holds the lock. last_beat starts at the present, so
    // the first idle heartbeat comes a full interval after the start.
    double backoff = 0.5, last_beat = ship_now_s(), held_since = -1;
    bool claimed = false;
    std::string last_problem, last_note;
    // The batch is halved when the database cuts a statement off, and doubled back after
    // eight batches of one size went through.
    int batch = a.batch, fits = 0, retries = 0;
    // The same trouble is logged once until something else happens.
    auto trouble = [&](const char *text) {
        if (last_problem != text) ship_log("%s", text);
        last_problem = text;
        if (a.once) return false;
        ship_pause(backoff);
        backoff = backoff * 2 < a.retry_max ? backoff * 2 : a.retry_max;
        return true;
    };
    int status = 0;
    while (!ship_stop) {
        // The store is opened once and stays open while the database connection comes and goes.
        if (!store) {
            RecError rerr;
            store = rec_ship_open(a.store.c_str(), &rerr);
            if (!store) {
                if (!trouble(rerr.text)) {
                    status = 1;
                    break;
                }
                continue;
            }
        }
        ShipError err;
        if (!db) {
            db = ship_connect(conninfo, &err);
            // The schema is checked once per connection. A failed check drops the connection, so
            // the next attempt connects and checks again and goes on by itself once the schema
            // fits.
            if (db && !ship_schema_check(db, &err)) {
                ship_disconnect(db);
                db = nullptr;
            }
            if (!db) {
                if (!trouble(err.text)) {
                    status = 1;
                    break;
                }
                continue;
            }
            // A new session must not build on what was loaded over the old one, and the station's
            // lock went with the old session, so it has to be claimed again.
            st.loaded = false;
            claimed = false;
        }
        if (!claimed) {
            // One shipper per station: the lock is the session's, so a shipper whose
            // connection died holds it until the server notices, which its keepalive
            // bounds. Until then this one waits; after that it is another shipper.
            ShipBinding bind;
            double keepalive = 0;
            ShipClaim c = ShipClaim::Failed;
            // The binding is read from the store for each claim attempt; if that fails it counts
            // as a refusal, and the database is not asked.
            if (!ship_store_binding(a.store.c_str(), rec_ship_station_id(store), &bind, &err)) {
                c = ShipClaim::Refused;
            } else {
                c = ship_claim(db, bind, &keepalive, &err);
            }
            if (c == ShipClaim::Held) {
                // The start of the wait is noted and logged once; later rounds only compare
                // against it.
                if (held_since < 0) {
                    held_since = ship_now_s();
                    ship_log("%s; waiting up to %.0f s (the server's keepalive) for it to end", err.text,
                             keepalive + 1);
                }
                // One second is added to the keepalive, so a keepalive of 10 s gives up after 11
                // s. This ends the process even without --once.
                if (ship_now_s() - held_since > keepalive + 1) {
                    ship_log("%s for longer than the server keeps a dead session: two shippers for one station",
                             err.text);
                    status = 3;
                    break;
                }
                // Asks about four times within a short keepalive, or once a second: 2 s gives a
                // pause of 0.55 s, 10 s gives 1 s. The 0.05 keeps a keepalive of 0 from turning
                // this into a busy loop.
                ship_pause(keepalive > 4 ? 1 : keepalive / 4 + 0.05);
                continue;
            }
            // Any answer other than Held ends the wait, so a later one is timed from its own
            // start.
            held_since = -1;
            if (c != ShipClaim::Ok) {
                // A refusal gives up the connection even if it still works; after a plain failure
                // a working connection is kept and the claim is tried on it again.
                bool gone = c == ShipClaim::Refused || !ship_alive(db);
                if (gone) {
                    ship_disconnect(db);
                    db = nullptr;
                }
                if (!trouble(err.text)) {
                    status = c == ShipClaim::Refused ? 3 : 1;
                    break;
                }
                continue;
            }
            claimed = true;
            ship_log("connected to %s; shipping %s (station %s)", ship_describe(db).c_str(), a.store.c_str(),
                     rec_ship_station_id(store));
        }
        ShipBatch b;
        if (!ship_batch(db, store, &st, batch, &b, &err)) {
            // Decided first, because the reason can be noted, and a batch retried or halved, only
            // on a connection that still works.
            bool gone = !ship_alive(db);
            if (gone) {
                ship_disconnect(db);
                db = nullptr;
            } else {
                // The reason stands beside the station for whoever looks at the database.
                ShipError note;
                if (!ship_note_error(db, st, err.text, &note) && note.text != last_note) ship_log("%s", note.text);
                last_note = note.text;
                // A batch the database keeps refusing does not make the station look dead.
                if (ship_now_s() - last_beat >= a.heartbeat) {
                    if (!ship_heartbeat(db, st, &note)) ship_log("%s", note.text);
                    // Set even when the heartbeat failed, so a failing one is tried once per
                    // interval and not in each round.
                    last_beat = ship_now_s();
                }
            }
            if (!gone && ship_err_retry(err)) {
                // Another station's batch met this one's; the same batch again is the remedy.
                if (retries++ == 0) ship_log("%s; trying the batch again", err.text);
                // A random 0.02 to 0.2 s, so that two stations that collided are less likely to
                // meet again. This path bypasses the backoff and also repeats under --once.
                ship_pause(0.02 * (1 + rand() % 10));
                continue;
            }
            // A batch of one record cannot be halved and falls through to the ordinary backoff.
            // Halving rounds down: 500, 250, 125, 62.
            if (!gone && ship_err_cancelled(err) && batch > 1) {
                batch = batch / 2;
                fits = 0;
                ship_log("%s; the batch halved to %d records", err.text, batch);
                continue;
            }
            if (!trouble(err.text)) {
                status = 1;
                break;
            }
            continue;
        }
        if (retries > 0) ship_log("the batch went through after %d retries", retries);
        retries = 0;
        // Back towards --batch once a size has served a while: doubling after every batch
        // would run into the limit again at once.
        if (b.sent && batch < a.batch && ++fits >= 8) {
            // Capped at --batch: from 62 the size goes to 124, 248, 496 and then 500, with eight
            // sent batches at each step.
            batch = batch * 2 < a.batch ? batch * 2 : a.batch;
            fits = 0;
        }
        backoff = 0.5;
        last_problem.clear();
        // A sent batch counts as a sign of life, so the idle heartbeat is timed from it.
        if (b.sent) {
            last_beat = ship_now_s();
            if (b.stored || b.present || b.skipped || b.conflicts)
                ship_log(
                    "batch: %d records stored, %d already there, %d skipped, %d ledger "
                    "conflicts; backlog %lld",
                    b.stored, b.present, b.skipped, b.conflicts, (long long)st.backlog);
            if (b.skipped)
                ship_log(
                    "%d records of the store are in no form that can be shipped (see the "
                    "store with the sqlite3 shell)",
                    b.skipped);
        }
        // With records left the next batch follows without a pause; the end of --once, the idle
        // heartbeat and the pause are reached only when the backlog is gone.
        if (st.backlog > 0) continue;
        if (a.once) break;
        if (ship_now_s() - last_beat >= a.heartbeat) {
            if (!ship_heartbeat(db, st, &err)) ship_log("%s", err.text);
            last_beat = ship_now_s();
        }
        ship_pause(a.interval);
    }
    // A stop by signal leaves the status at 0, as it counts as an orderly end.
    if (ship_stop) ship_log("stopped");
    ship_disconnect(db);
    rec_ship_close(store);
    return status;
}

int main(int argc, char **argv) {
    ShipArgs a;
    a.store = rec_default_path();
    for (int i = 1; i < argc; i++) {
        std::string o = argv[i];
        double v = 0;
        if (o == "--help" || o == "-h") {
            fputs(ship_usage, stdout);
            return 0;
        } else if (o == "--version") {
            printf("qcship %s\n", qc_version());
            return 0;
        } else if (o == "--init") {
            a.init = true;
        } else if (o == "--once") {
            a.once = true;
        } else if (o == "--move") {
            a.move = true;
        } else if (o == "--enroll") {
            // Lets --move stand between --enroll and the role. The increment steps over it, and as
            // i is then above 0 the comparison just yields true.
            if (i + 1 < argc && !strcmp(argv[i + 1], "--move")) a.move = ++i > 0;
            if (i + 1 >= argc) return ship_usage_error("%s needs a role's name", o.c_str());
            a.enroll = argv[++i];
        } else if (o == "--station-id") {
            // The id is optional: alone, the option prints the store's.
            if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0) a.station_id = argv[++i];
            else a.show_station = true;
        } else if (o == "--prune") {
            a.prune = true;
        } else if (o == "--store" || o == "--batch" || o == "--interval" || o == "--retry-max" || o == "--heartbeat" ||
                   o == "--keep-days") {
            if (i + 1 >= argc) return ship_usage_error("%s needs a value", o.c_str());
            const char *val = argv[++i];
            if (o == "--store") {
                a.store = val;
                a.store_given = true;
            } else if (o == "--batch") {
                // The range is checked first, so the conversion to int cannot overflow; comparing
                // with it then refuses fractions. 5e2 passes as 500, 500.5 does not.
                if (!ship_number(val, 1, 10000, &v) || v != (int)v)
                    return ship_usage_error("--batch takes a whole number from 1 to 10000, not \"%s\"", val);
                a.batch = (int)v;
            } else if (o == "--keep-days") {
                if (!ship_number(val, 1, 36500, &v) || v != (int)v)
                    return ship_usage_error("--keep-days takes a whole number from 1 to 36500, not \"%s\"", val);
                a.keep_days = (int)v;
            } else {
                if (!ship_number(val, 0.01, 86400, &v))
                    return ship_usage_error("not a number of seconds from 0.01 to 86400: \"%s\"", val);
                (o == "--interval" ? a.interval : o == "--retry-max" ? a.retry_max : a.heartbeat) = v;
            }
        } else {
            // Never echoed: a mistyped argument may be a secret someone tried to pass.
            fprintf(stderr,
                    "qcship: argument %d is no option of qcship\n(qcship --help lists "
                    "the options; the database comes from QCSHIP_DATABASE)\n",
                    i);
            return 2;
        }
    }
    // Handled before QCSHIP_DATABASE is looked at, so the id can be printed without any database
    // settings.
    if (a.show_station && a.enroll.empty()) {
        std::string id = ship_store_station(a.store);
        if (id.empty()) return 1;
        printf("%s\n", id.c_str());
        return 0;
    }
    if (a.move && a.enroll.empty()) return ship_usage_error("%s goes with --enroll ROLE", "--move");
    // Beside --enroll a bare --station-id names no station, so it is refused here instead of being
    // ignored.
    if (!a.enroll.empty() && a.show_station)
        return ship_usage_error("%s", "--enroll takes the store (--store) or its id (--station-id ID)");
    if (!a.enroll.empty() && !a.station_id.empty() && a.store_given)
        return ship_usage_error("%s", "--enroll takes the store or its id, not both");
    if (!a.station_id.empty() && a.enroll.empty())
        return ship_usage_error("%s", "--station-id ID goes with --enroll ROLE");
    const char *conninfo = getenv("QCSHIP_DATABASE");
    ShipError err;
    if (!ship_conninfo_check(conninfo, &err)) {
        ship_log("%s", err.text);
        return 2;
    }
    struct sigaction sa {};
    // The handlers also cover the one-shot modes. Those do not look at ship_stop, so after a
    // signal they either finish within the 20 seconds or are ended by the alarm.
    sa.sa_handler = ship_on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = ship_on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    // Writing to a closed connection or pipe then returns an error the code can handle instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    // If several modes are given the first in this order wins: --init together with --prune only
    // does the --init.
    if (!a.enroll.empty()) return ship_enroll_only(a, conninfo);
    if (a.init) return ship_init_only(conninfo);
    if (a.prune) return ship_prune_only(conninfo, a.keep_days);
    return ship_loop(a, conninfo);
}
