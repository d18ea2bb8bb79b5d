// qcship: copies a station's finished and interrupted records from its store to the
// factory's PostgreSQL database, beside the running station. Status 0 for an orderly end
// (SIGTERM, --once caught up, --init done), 1 when the store or the database cannot be
// had (--once and --init; the loop keeps retrying), 2 for a usage or settings error (the
// service does not restart on it), 3 kept for a store held by another shipper (it does).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "records/version.h"
#include "ship/ship.h"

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

static volatile sig_atomic_t ship_stop = 0;

static void ship_on_stop(int) {
    ship_stop = 1;
    // The batch in flight gets this long to commit or roll back; after that the process
    // ends, and the server rolls back what the connection left open.
    alarm(20);
}

static void ship_on_alarm(int) {
    static const char msg[] = "qcship: the batch in flight did not end within 20 s; stopping\n";
    ssize_t n = write(2, msg, sizeof msg - 1);
    (void)n;
    _exit(1);
}

static void ship_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void ship_log(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "qcship: %s\n", line);
    fflush(stderr);
}

static double ship_now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sleeps in short steps so that SIGTERM ends the pause at once.
static void ship_pause(double seconds) {
    double until = ship_now_s() + seconds;
    while (!ship_stop && ship_now_s() < until) {
        double left = until - ship_now_s();
        double step = left < 0.05 ? left : 0.05;
        timespec ts{(time_t)step, (long)((step - (double)(time_t)step) * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

static bool ship_number(const char *text, double lo, double hi, double *out) {
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (!*text || *end || errno || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

static int ship_usage_error(const char *fmt, const char *arg) {
    fprintf(stderr, "qcship: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n(qcship --help lists the options)\n");
    return 2;
}

struct ShipArgs {
    std::string store;
    bool init = false, once = false, prune = false;
    int batch = SHIP_BATCH_DEFAULT, keep_days = 30;
    double interval = 1, retry_max = 30, heartbeat = 60;
};

static int ship_init_only(const char *conninfo) {
    ShipError err;
    ShipDb *db = ship_connect(conninfo, &err);
    int from = 0;
    bool ok = db && ship_init(db, &from, &err);
    if (ok)
        ship_log("central schema at version %d (found %d) on %s", SHIP_SCHEMA_VERSION, from, ship_describe(db).c_str());
    else ship_log("%s", err.text);
    ship_disconnect(db);
    return ok ? 0 : 1;
}

static int ship_prune_only(const char *conninfo, int days) {
    ShipError err;
    ShipDb *db = ship_connect(conninfo, &err);
    int64_t removed = 0;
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
    double backoff = 0.5, last_beat = ship_now_s();
    std::string last_problem, last_note;
    int batch = a.batch, retries = 0;  // halved on a statement cut off, doubled back after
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
            ship_log("connected to %s; shipping %s (station %s)", ship_describe(db).c_str(), a.store.c_str(),
                     rec_ship_station_id(store));
            st.loaded = false;
        }
        ShipBatch b;
        if (!ship_batch(db, store, &st, batch, &b, &err)) {
            bool gone = !ship_alive(db);
            if (gone) {
                ship_disconnect(db);
                db = nullptr;
            } else {
                // The reason stands beside the station for whoever looks at the database.
                ShipError note;
                if (!ship_note_error(db, st, err.text, &note) && note.text != last_note) ship_log("%s", note.text);
                last_note = note.text;
            }
            if (!gone && ship_err_retry(err)) {
                // Another station's batch met this one's; the same batch again is the remedy.
                if (retries++ == 0) ship_log("%s; trying the batch again", err.text);
                ship_pause(0.02 * (1 + rand() % 10));
                continue;
            }
            if (!gone && ship_err_cancelled(err) && batch > 1) {
                batch = batch / 2;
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
        if (b.sent && batch < a.batch) batch = batch * 2 < a.batch ? batch * 2 : a.batch;
        backoff = 0.5;
        last_problem.clear();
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
        if (st.backlog > 0) continue;
        if (a.once) break;
        if (ship_now_s() - last_beat >= a.heartbeat) {
            if (!ship_heartbeat(db, st, &err)) ship_log("%s", err.text);
            last_beat = ship_now_s();
        }
        ship_pause(a.interval);
    }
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
        } else if (o == "--prune") {
            a.prune = true;
        } else if (o == "--store" || o == "--batch" || o == "--interval" || o == "--retry-max" || o == "--heartbeat" ||
                   o == "--keep-days") {
            if (i + 1 >= argc) return ship_usage_error("%s needs a value", o.c_str());
            const char *val = argv[++i];
            if (o == "--store") {
                a.store = val;
            } else if (o == "--batch") {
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
    const char *conninfo = getenv("QCSHIP_DATABASE");
    ShipError err;
    if (!ship_conninfo_check(conninfo, &err)) {
        ship_log("%s", err.text);
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = ship_on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = ship_on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (a.init) return ship_init_only(conninfo);
    if (a.prune) return ship_prune_only(conninfo, a.keep_days);
    return ship_loop(a, conninfo);
}
