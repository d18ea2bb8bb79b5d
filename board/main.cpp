// qcboard: the factory live in a browser and as Prometheus metrics, from the factory's
// database or one station's store, read-only. Status 0 after SIGTERM or SIGINT, 1 when it
// cannot listen, 2 for a usage or settings error.
#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "board/board.h"
#include "records/version.h"

// Reads the command line into the shared board_cfg, checks the settings against one another, then
// runs the board until a signal ends it. Option checks come first and return 2 before a thread
// exists, so a bad setting never leaves anything half started. After them the order matters:
// environment defaults, zone and users are settled, signals are blocked, the poller starts, and
// the HTTP side comes last. Shutdown goes the other way round. The small functions before main
// judge single values and print nothing themselves, so main picks the message.
static const char board_usage[] =
    "usage: qcboard (--central CONNINFO | --store FILE) [OPTIONS]\n"
    "       qcboard --hash-password NAME    (reads the password from standard input)\n"
    "\n"
    "The factory's live board: pages for a browser, /metrics for Prometheus, /healthz.\n"
    "\n"
    "  --central CONNINFO  the factory's PostgreSQL database (the reporting role; a libpq\n"
    "                      connection string without a password: PGPASSFILE or PGPASSWORD);\n"
    "                      default $QCBOARD_DATABASE\n"
    "  --store FILE        one station's store instead (read-only)\n"
    "  --listen ADDR[:PORT]  where to listen (default 127.0.0.1:8080; [::1]:8080 for IPv6);\n"
    "                      any address but loopback needs --tls-cert, --tls-key and --users\n"
    "  --tls-cert FILE, --tls-key FILE  PEM certificate and key: HTTPS\n"
    "  --users FILE        sign-in against the entries of FILE (qcboard --hash-password)\n"
    "  --tz ZONE           the zone of \"today\" and of times shown (default $TZ, else the system's)\n"
    "  --training          include training records (left out by default)\n"
    "  --silent-after S    a station unheard of for S seconds is silent (300)\n"
    "  --max-connections N open connections at most (64)\n"
    "  --idle-timeout S    a connection idle for S seconds is closed (30)\n"
    "  --refresh-ms MS     how often the source is read (500)\n"
    "  --help, --version\n";

// Returns the exit status so that main can report and leave in one statement.
static int board_usage_error(const std::string &what) {
    fprintf(stderr, "qcboard: %s\n(qcboard --help lists the options)\n", what.c_str());
    return 2;
}

static bool board_loopback(const std::string &host) {
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return host == "::1";
}

// Accepts a whole decimal number within lo and hi, both included, and leaves *out alone on
// failure, so a default survives.
static bool board_number(const char *v, int lo, int hi, int *out) {
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    // An empty string would otherwise read as 0, which a port may be. "80x" stops at the x and is
    // refused. A number too large for long is clamped by strtol and then fails the range test.
    if (!*v || *end || n < lo || n > hi) return false;
    *out = (int)n;
    return true;
}

// Splits ADDR, ADDR:PORT, [V6] or [V6]:PORT. "[::1]:8080" gives host "::1" and port "8080"; a bare
// "::1" has more than one colon, so it is taken whole as a host. Without a port the configured one
// stays.
static bool board_listen(const std::string &v, BoardConfig *c) {
    std::string host = v, port;
    if (!v.empty() && v[0] == '[') {
        size_t close = v.find(']');
        if (close == std::string::npos) return false;
        host = v.substr(1, close - 1);
        if (close + 1 < v.size()) {
            if (v[close + 1] != ':') return false;
            port = v.substr(close + 2);
        }
    } else if (size_t colon = v.rfind(':'); colon != std::string::npos && v.find(':') == colon) {
        host = v.substr(0, colon);
        port = v.substr(colon + 1);
    }
    in_addr a4{};
    in6_addr a6{};
    // Numeric addresses pass and host names do not, so no lookup happens and board_loopback can
    // judge the text. This also refuses ":8080", whose host is empty.
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1 && inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    c->listen_host = host;
    return port.empty() || board_number(port.c_str(), 0, 65535, &c->port);
}

int main(int argc, char **argv) {
    BoardConfig &c = board_cfg;
    bool have_central = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Moves i past the value so that the loop does not read it as an option. v was fetched
        // before the step and still points at the value.
        auto need = [&]() {
            if (!v) return false;
            i++;
            return true;
        };
        if (a == "--help" || a == "-h") {
            fputs(board_usage, stdout);
            return 0;
        } else if (a == "--version") {
            printf("qcboard %s\n", qc_version());
            return 0;
        } else if (a == "--hash-password") {
            // Acts at once: options after it are not looked at, and no source is needed.
            if (!need() || !*v || strchr(v, ':')) return board_usage_error("--hash-password needs a NAME without ':'");
            std::string pw;
            // Reads one line, without its newline; end of input and an empty line are both
            // refused.
            if (!std::getline(std::cin, pw) || pw.empty()) return board_usage_error("no password on standard input");
            printf("%s\n", board_hash_entry(v, pw, 200'000).c_str());
            return 0;
        } else if (a == "--training") {
            c.o.training = true;
        } else if (a == "--central" || a == "--store" || a == "--listen" || a == "--tls-cert" || a == "--tls-key" ||
                   a == "--users" || a == "--tz" || a == "--silent-after" || a == "--max-connections" ||
                   a == "--idle-timeout" || a == "--refresh-ms") {
            if (!need()) return board_usage_error(a + " needs a value");
            if (a == "--central") {
                c.central = v;
                have_central = true;
            } else if (a == "--store") c.store = v;
            else if (a == "--listen") {
                if (!board_listen(v, &c))
                    return board_usage_error("--listen takes ADDR[:PORT], not \"" + std::string(v) + "\"");
            } else if (a == "--tls-cert") c.tls_cert = v;
            else if (a == "--tls-key") c.tls_key = v;
            else if (a == "--users") c.users = v;
            else if (a == "--tz") c.o.zone = v;
            else if (a == "--silent-after") {
                if (!board_number(v, 1, 86400 * 30, &c.silent_s))
                    return board_usage_error("--silent-after takes seconds");
            } else if (a == "--max-connections") {
                if (!board_number(v, 1, 10000, &c.max_connections))
                    return board_usage_error("--max-connections takes 1 to 10000");
            } else if (a == "--idle-timeout") {
                if (!board_number(v, 1, 3600, &c.idle_s))
                    return board_usage_error("--idle-timeout takes 1 to 3600 seconds");
            } else if (!board_number(v, 50, 60000, &c.refresh_ms)) {
                return board_usage_error("--refresh-ms takes 50 to 60000");
            }
        } else {
            return board_usage_error("unknown argument " + a);
        }
    }
    // The variable is a fallback for when neither source was named. An explicit but empty
    // --central still counts as named, so it ends in the usage error below instead of silently
    // using the environment.
    if (!have_central && c.store.empty())
        if (const char *env = getenv("QCBOARD_DATABASE"); env && *env) c.central = env;
    // Equal means both empty or both given; exactly one source must remain.
    if (c.central.empty() == c.store.empty()) return board_usage_error("give --central CONNINFO or --store FILE");
    if (!c.central.empty()) {
        ShipError e;
        if (!ship_conninfo_check(c.central.c_str(), &e)) return board_usage_error(e.text);
    }
    if (c.tls_cert.empty() != c.tls_key.empty()) return board_usage_error("--tls-cert and --tls-key go together");
    // Testing the certificate is enough here, since the line before has made sure that the key
    // came with it.
    if (!board_loopback(c.listen_host) && (c.tls_cert.empty() || c.users.empty()))
        return board_usage_error("listening on " + c.listen_host +
                                 " needs TLS (--tls-cert, --tls-key) and sign-in (--users)");
    // A database that stops answering must not hold the board for ever: libpq gives up a
    // connection after 5 s and the server a statement after 10 s, unless the settings say
    // otherwise.
    setenv("PGCONNECT_TIMEOUT", "5", 0);
    // The last argument 0 keeps a value that is already set. Both calls stand before the first
    // thread starts, because setenv must not run while another thread reads the environment.
    setenv("PGOPTIONS", "-c statement_timeout=10000", 0);
    std::string err;
    if (!rep_zone_set(&c.o.zone, &err)) return board_usage_error(err);
    if (!c.users.empty() && !board_users_load(c.users, &err)) return board_usage_error(err);

    // Signals are waited for here; every thread started below inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked so that writing to a connection the browser has closed fails with an error instead
    // of ending the process.
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    board_poll_start();
    int port = 0;
    // The poller already runs here, so a failed start has to stop it before returning.
    if (!board_http_start(&port, &err)) {
        board_poll_stop();
        fprintf(stderr, "qcboard: %s\n", err.c_str());
        return 1;
    }
    // A colon in the host means IPv6, which a URL needs in brackets. The port printed is the one
    // board_http_start reports, not the one asked for, as port 0 lets the system choose.
    bool v6 = c.listen_host.find(':') != std::string::npos;
    printf("qcboard: listening on %s://%s%s%s:%d/\n", c.tls_cert.empty() ? "http" : "https", v6 ? "[" : "",
           c.listen_host.c_str(), v6 ? "]" : "", port);
    // Into a pipe or file stdout is fully buffered; without the flush the line would stay unseen
    // while the board runs.
    fflush(stdout);
    for (;;) {
        int sig = 0;
        // A SIGPIPE sent to the process is taken and ignored; SIGTERM or SIGINT ends the wait.
        if (sigwait(&set, &sig) == 0 && sig != SIGPIPE) break;
    }
    // Requests read the source too, so they end first, then the poller, and the source is closed
    // when neither uses it.
    board_http_stop();
    board_poll_stop();
    board_source_close();
    return 0;
}
