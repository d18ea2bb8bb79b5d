// The throwaway PostgreSQL cluster and the delaying TCP proxy of the tests and benchmarks.
// The server runs as the postgres user (it refuses root) and gets SIGQUIT, an immediate
// shutdown, should this process die first.
#include "tests/support/pg_cluster.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <vector>

namespace {

// Monotonic seconds, so a change of the system clock cannot shorten or stretch the deadlines here
// or the due times in the proxy's queues.
double pg_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The newest server of Debian's postgresql package: /usr/lib/postgresql/N/bin.
std::string pg_find_bindir() {
    glob_t g{};
    std::string best;
    int best_v = -1;
    if (glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; i++) {
            std::string p = g.gl_pathv[i];
            // atoi stops at the slash after the number, and comparing numbers puts 10 above 9,
            // which the text order of glob would not.
            int v = atoi(p.c_str() + strlen("/usr/lib/postgresql/"));
            if (v > best_v) {
                best_v = v;
                best = p.substr(0, p.size() - strlen("/postgres"));
            }
        }
    globfree(&g);
    return best;
}

// Starts argv as the postgres user with output to log; the child gets SIGQUIT when this
// process dies. -1 when it cannot be started.
pid_t pg_spawn(const std::vector<std::string> &args, const std::string &log) {
    struct passwd *pw = getpwnam("postgres");
    if (!pw) return -1;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The log is opened before the user changes: the server writes through the inherited
    // descriptor and needs no rights to the file itself.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = open("/dev/null", O_RDONLY);
    // Groups go first, then gid, then uid, because after setuid the process may no longer change
    // the other two. Exit codes 125 to 127 mark a child that never became the program.
    if (fd < 0 || null < 0 || setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // A session of its own keeps a Ctrl-C at the test's terminal from reaching the server, which
    // would take that SIGINT as a shutdown request.
    setsid();
    // After setuid, which clears it; and the parent may have died in between.
    prctl(PR_SET_PDEATHSIG, SIGQUIT);
    if (getppid() != parent) _exit(125);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Exit code of the child, or 128 plus the signal that ended it: SIGQUIT (3) gives 131. Waiting
// starts over when a signal interrupts it.
int pg_wait(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice; 0 means failure. The
// port is not reserved once the socket is closed, which is why pg_start makes several tries.
int pg_free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (s >= 0 && bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &n) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

// Twelve random bytes become 24 hex digits after "pw". With no quote, colon or backslash in it,
// the password can go unescaped into both the SQL text and the password file.
std::string pg_random_password() {
    unsigned char b[12];
    if (getrandom(b, sizeof b, 0) != (ssize_t)sizeof b) return "fallback-password-0";
    std::string s;
    for (unsigned char v : b) {
        char h[3];
        snprintf(h, sizeof h, "%02x", v);
        s += h;
    }
    return "pw" + s;
}

// A host that starts with a slash is a socket directory to libpq. initdb sets local connections to
// trust, so the superuser needs no password here.
std::string pg_socket_conninfo(const PgCluster &c, const std::string &db) {
    return "host=" + c.dir + " port=" + std::to_string(c.port) + " user=postgres dbname=" + db;
}

// Starts the postmaster on c->port and waits until it takes connections.
bool pg_launch(PgCluster *c, std::string *err) {
    std::string port = std::to_string(c->port);
    c->pid = pg_spawn(
        {c->bindir + "/postgres", "-D", c->dir + "/data", "-p", port, "-c", "listen_addresses=127.0.0.1", "-c",
         "unix_socket_directories=" + c->dir, "-c", c->durable ? "fsync=on" : "fsync=off", "-c", "max_connections=40"},
        c->dir + "/server.log");
    if (c->pid < 0) {
        *err = "cannot start postgres";
        return false;
    }
    std::string ci = pg_socket_conninfo(*c, "postgres");
    // PQping asks only whether the server takes connections. The waitpid beside it notices a
    // server that has already exited, for example over a taken port, without sitting out the 30
    // seconds; it also reaps the child, so pid must go back to -1.
    for (double until = pg_now() + 30; pg_now() < until;) {
        if (PQping(ci.c_str()) == PQPING_OK) return true;
        int st = 0;
        if (waitpid(c->pid, &st, WNOHANG) == c->pid) {
            c->pid = -1;
            *err = "postgres ended at start; see " + c->dir + "/server.log";
            return false;
        }
        usleep(20000);
    }
    *err = "postgres did not take connections within 30 s";
    return false;
}

}  // namespace

bool pg_start(PgCluster *c, std::string *err) {
    // Set before anything can fail, so that pg_stop also cleans up after a start that got only
    // part of the way.
    c->owner = getpid();
    c->bindir = pg_find_bindir();
    if (c->bindir.empty()) {
        *err = "no PostgreSQL server under /usr/lib/postgresql (scripts/install-deps.sh installs it)";
        return false;
    }
    struct passwd *pw = getpwnam("postgres");
    std::string tmpl = c->parent + "/qcpg-XXXXXX";
    // mkdtemp replaces the X's inside tmpl, so c->dir is taken from it only afterwards. The new
    // folder is open to its owner alone, hence the chown: initdb and the server run as postgres
    // and must write there.
    if (!pw || !mkdtemp(tmpl.data()) || chown(tmpl.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        *err = "cannot make a folder for the postgres user";
        return false;
    }
    c->dir = tmpl;
    // Trust on the socket serves pg_sql, while TCP connections must give a password, as the roles
    // made below do. Skipping the sync saves time on a cluster that is thrown away.
    pid_t init = pg_spawn({c->bindir + "/initdb", "-D", c->dir + "/data", "-U", "postgres", "--auth-local=trust",
                           "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync", "--no-instructions"},
                          c->dir + "/initdb.log");
    if (init < 0 || pg_wait(init) != 0) {
        *err = "initdb failed; see " + c->dir + "/initdb.log";
        return false;
    }
    bool up = false;
    // Another process may take the port between pg_free_port and the server's own bind, so each
    // try asks for a new one. The error kept is that of the last try.
    for (int attempt = 0; attempt < 5 && !up; attempt++) {
        c->port = pg_free_port();
        up = pg_launch(c, err);
    }
    if (!up) return false;
    c->owner_password = pg_random_password();
    c->ship_password = pg_random_password();
    c->report_password = pg_random_password();
    std::string out;
    if (!pg_sql(*c, "postgres",
                "CREATE ROLE qc_owner LOGIN CREATEROLE PASSWORD '" + c->owner_password +
                    "'; "
                    "CREATE ROLE qcship LOGIN PASSWORD '" +
                    c->ship_password +
                    "'; "
                    "CREATE ROLE qcreport LOGIN PASSWORD '" +
                    c->report_password + "'",
                &out, err))
        return false;
    // Password file lines read host:port:database:user:password. The starred port lets the same
    // entry serve the server's own port and a proxy's.
    std::string pass;
    for (auto [user, pw2] :
         {std::pair{"qc_owner", c->owner_password}, {"qcship", c->ship_password}, {"qcreport", c->report_password}})
        pass += "127.0.0.1:*:*:" + std::string(user) + ":" + pw2 + "\n";
    std::string pf = pg_passfile(*c);
    FILE *f = fopen(pf.c_str(), "w");
    bool ok = f && fputs(pass.c_str(), f) >= 0;
    // fclose runs even after a failed write, and its result counts because buffered data may reach
    // the disk only then.
    if (f) ok = fclose(f) == 0 && ok;
    // libpq ignores a password file that group or others can read.
    if (!ok || chmod(pf.c_str(), 0600) != 0) {
        *err = "cannot write " + pf;
        return false;
    }
    return true;
}

bool pg_resume(PgCluster *c, std::string *err) {
    // With WNOHANG, 0 means the child still runs and there is nothing to do. Any other result
    // means it is gone, and the call has reaped it if it had ended. After pg_kill or pg_halt pid
    // is -1, and both checks are skipped.
    if (c->pid > 0 && waitpid(c->pid, nullptr, WNOHANG) == 0) return true;
    if (c->pid > 0) {
        // It ended without being asked to: say how, from its own log.
        std::string log;
        FILE *f = fopen((c->dir + "/server.log").c_str(), "r");
        char buf[4096];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
        if (f) fclose(f);
        *err =
            "the server ended by itself; the end of its log:\n" + log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
        c->pid = -1;
        return false;
    }
    // The port stays: a client that reconnects must find the server where it was.
    for (double until = pg_now() + 10;; usleep(100000)) {
        if (pg_launch(c, err)) return true;
        if (pg_now() > until) return false;
    }
}

static void pg_signal_wait(PgCluster *c, int sig) {
    // This guard matters beyond a needless wait: kill with -1 or 0 would signal a whole set of
    // processes instead of one server.
    if (c->pid <= 0) return;
    kill(c->pid, sig);
    pg_wait(c->pid);
    c->pid = -1;
}

// SIGQUIT makes the postmaster drop everything without a checkpoint, so the next start goes
// through crash recovery. SIGINT below disconnects the clients, rolls back their open transactions
// and shuts down in order.
void pg_kill(PgCluster *c) { pg_signal_wait(c, SIGQUIT); }
void pg_halt(PgCluster *c) { pg_signal_wait(c, SIGINT); }

void pg_stop(PgCluster *c) {
    if (getpid() != c->owner) return;
    // The server must be down before its data folder goes. With pid at -1 and dir cleared, a
    // second call finds nothing to do.
    pg_halt(c);
    if (!c->dir.empty()) {
        // With an error_code, a removal that fails is passed over instead of throwing.
        std::error_code ec;
        std::filesystem::remove_all(c->dir, ec);
    }
    c->dir.clear();
}

std::string pg_new_database(PgCluster *c, std::string *err) {
    // The counter gives qc_test_1, qc_test_2 and so on, and moves on even when the creation fails,
    // so a name is not tried twice.
    std::string name = "qc_test_" + std::to_string(++c->databases);
    std::string out;
    // CREATE DATABASE cannot run inside a transaction block, so it is sent as a statement of its
    // own.
    if (!pg_sql(*c, "postgres", "CREATE DATABASE " + name + " OWNER qc_owner", &out, err)) return "";
    return name;
}

std::string pg_tcp(const PgCluster &c, const std::string &db, const std::string &user, int port) {
    // Port 0 stands for the server's own port; a proxy's port sends the traffic through it.
    // Without encryption the proxy can find its hold pattern in the bytes.
    return "host=127.0.0.1 port=" + std::to_string(port ? port : c.port) + " dbname=" + db + " user=" + user +
           " sslmode=disable";
}

std::string pg_passfile(const PgCluster &c) { return c.dir + "/pgpass"; }

std::string pg_enroll(const PgCluster &c, const std::string &db, const std::string &station_id, std::string *err) {
    // The id goes unescaped into SQL, a role name and the password file, so anything but hex
    // digits is refused.
    for (char ch : station_id)
        if (!isxdigit((unsigned char)ch)) {
            *err = "not a station id";
            return "";
        }
    std::string role = "st_" + station_id, out;
    // Both statements travel in one PQexec and so form one transaction: if setting the password
    // fails, the enrollment is undone too.
    if (!pg_sql(c, db,
                "SELECT qc.enroll('" + role + "', '" + station_id + "', NULL, NULL, NULL, false); ALTER ROLE " + role +
                    " PASSWORD '" + c.ship_password + "'",
                &out, err))
        return "";
    std::string line = "127.0.0.1:*:*:" + role + ":" + c.ship_password + "\n";
    std::string pf = pg_passfile(c), have;
    FILE *f = fopen(pf.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) have.append(buf, n);
    if (f) fclose(f);
    // Enrolling the same station in a second database gives the same role and password, so the
    // line may be there already; it is added only once.
    if (have.find(line) == std::string::npos) {
        f = fopen(pf.c_str(), "a");
        bool ok = f && fputs(line.c_str(), f) >= 0;
        if (f) ok = fclose(f) == 0 && ok;
        if (!ok) {
            *err = "cannot write " + pf;
            return "";
        }
    }
    return role;
}

bool pg_sql(const PgCluster &c, const std::string &db, const std::string &sql, std::string *out, std::string *err) {
    out->clear();
    PGconn *conn = PQconnectdb(pg_socket_conninfo(c, db).c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (!ok) *err = PQerrorMessage(conn);
    // After a failed connection r stays null, which PQclear accepts. PQfinish is still due, since
    // libpq allocates the connection object even when connecting fails.
    PGresult *r = ok ? PQexec(conn, sql.c_str()) : nullptr;
    // A script of several statements returns the last one's result.
    if (ok && PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
        *err = PQerrorMessage(conn);
        ok = false;
    }
    // A statement without rows leaves out empty. An SQL NULL reads as an empty string and so gives
    // an empty line.
    for (int i = 0; ok && i < PQntuples(r); i++) *out += std::string(PQgetvalue(r, i, 0)) + "\n";
    PQclear(r);
    PQfinish(conn);
    return ok;
}

// For comparing in a test: one value without its newline, further rows still separated by
// newlines. A failure comes back as text starting with "ERROR: ", so the reason shows up in the
// failed comparison.
std::string pg_value(const PgCluster &c, const std::string &db, const std::string &sql) {
    std::string out, err;
    if (!pg_sql(c, db, sql, &out, &err)) return "ERROR: " + err;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// ---- the proxy ---------------------------------------------------------------------------

namespace {

struct ProxyChunk {
    // In pg_now() seconds: the chunk may not be sent before this moment.
    double due;
    std::string data;
};

// One connection: the client's socket and the server's, a queue each way.
struct ProxyPair {
    int fd[2];                         // 0 client, 1 server
    std::deque<ProxyChunk> queue[2];   // queue[i]: what goes out on fd[i]
    bool held = false;                 // a chunk of queue[1] and all behind it wait for release
    size_t held_before = 0;            // how many chunks of queue[1] go before it
    bool closing[2] = {false, false};  // the side that sends into queue[i] has closed
};

// One thread owns all the connections. Other threads only set flags, atomics or fields under p->m,
// which each round picks up. A round cuts, polls, accepts, reads into the queues, releases a hold,
// then sends what is due.
void proxy_loop(TcpProxy *p) {
    std::vector<ProxyPair> pairs;
    char buf[65536];
    while (!p->stop) {
        // The exchange takes the request and clears it in one step, so one cut is carried out
        // once. Queued data goes with the pairs and is not delivered.
        if (p->cut_all.exchange(false)) {
            for (ProxyPair &c : pairs) {
                close(c.fd[0]);
                close(c.fd[1]);
            }
            pairs.clear();
            std::lock_guard<std::mutex> l(p->m);
            p->holding = false;
        }
        // Slot 0 is the listener and pair i has slots 1+2i (client) and 2+2i (server): the server
        // of pair 1 is slot 4. The reading loop below relies on this order.
        std::vector<pollfd> fds{{p->listen_fd, POLLIN, 0}};
        for (ProxyPair &c : pairs)
            for (int s = 0; s < 2; s++) fds.push_back({c.fd[s], POLLIN, 0});
        // The 2 ms limit makes the loop come round without traffic too, to send chunks that have
        // become due and to see the flags.
        poll(fds.data(), fds.size(), 2);
        size_t polled = pairs.size();  // a pair accepted below has no entry in fds yet
        if (fds[0].revents & POLLIN) {
            int cl = accept4(p->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            int sv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)p->target);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // If the server cannot be reached, the client's connection is simply closed again.
            if (cl >= 0 && sv >= 0 && connect(sv, (sockaddr *)&a, sizeof a) == 0) {
                pairs.push_back(ProxyPair{{cl, sv}, {}, false, 0, {false, false}});
            } else {
                if (cl >= 0) close(cl);
                if (sv >= 0) close(sv);
            }
        }
        double now = pg_now();
        for (size_t i = 0; i < polled; i++) {
            ProxyPair &c = pairs[i];
            for (int s = 0; s < 2; s++) {
                if (!(fds[1 + 2 * i + s].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = read(c.fd[s], buf, sizeof buf);
                int to = 1 - s;
                if (n <= 0) {
                    // End of stream or an error. The pair is not closed yet, because what this
                    // side sent earlier may still be waiting in the queue.
                    c.closing[to] = true;
                    continue;
                }
                // Counted when read from the server, so bytes still waiting out their delay are
                // included.
                if (s == 1) p->to_client += n;
                // With a delay of 50 ms, a chunk read at 10.000 is due at 10.050. The delay
                // applies each way, so a round trip takes 100 ms longer.
                c.queue[to].push_back({now + p->delay_ms / 1000.0, std::string(buf, (size_t)n)});
                std::lock_guard<std::mutex> l(p->m);
                // Only data from the client is searched, one read at a time, so the pattern has to
                // lie within a single chunk.
                if (s == 0 && !c.held && !p->hold_pattern.empty() &&
                    c.queue[to].back().data.find(p->hold_pattern) != std::string::npos) {
                    c.held = true;
                    // With two chunks already waiting, the matching one is third and held_before
                    // is 2: those two still go out, then the queue stops.
                    c.held_before = c.queue[to].size() - 1;
                    p->holding = true;
                    // One hold_on catches one chunk; the next needs a new call.
                    p->hold_pattern.clear();
                }
            }
        }
        {
            std::lock_guard<std::mutex> l(p->m);
            if (p->release_now) {
                for (ProxyPair &c : pairs) c.held = false;
                p->release_now = p->holding = false;
            }
        }
        for (size_t i = 0; i < pairs.size();) {
            ProxyPair &c = pairs[i];
            bool dead = false;
            for (int to = 0; to < 2 && !dead; to++) {
                auto &q = c.queue[to];
                // A held chunk and all behind it wait; before it, everything goes on.
                bool held = to == 1 && c.held;
                // Only the front is looked at, so chunks keep their order even if a later one has
                // an earlier due time after delay_ms was lowered.
                while (!q.empty() && (!held || c.held_before > 0) && q.front().due <= now) {
                    const std::string &d = q.front().data;
                    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
                    // SIGPIPE that would end the test process. The socket blocks, so a short count
                    // means the connection failed.
                    dead = send(c.fd[to], d.data(), d.size(), MSG_NOSIGNAL) != (ssize_t)d.size();
                    q.pop_front();
                    if (held) c.held_before--;
                    if (dead) break;
                }
                // A held chunk keeps its queue from being empty, so a client that hangs up during
                // a hold does not end the pair: the server's side stays open until release or cut.
                if (c.closing[to] && q.empty()) dead = true;
            }
            if (dead) {
                close(c.fd[0]);
                close(c.fd[1]);
                // The next pair moves into slot i, so i advances only when nothing was erased.
                pairs.erase(pairs.begin() + (long)i);
            } else {
                i++;
            }
        }
    }
    for (ProxyPair &c : pairs) {
        close(c.fd[0]);
        close(c.fd[1]);
    }
}

}  // namespace

bool proxy_start(TcpProxy *p, int target_port, int delay_ms, std::string *err) {
    p->target = target_port;
    p->delay_ms = delay_ms;
    p->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port is left at 0 for the kernel to choose, and getsockname fetches it for p->port.
    if (p->listen_fd < 0 || bind(p->listen_fd, (sockaddr *)&a, sizeof a) != 0 || listen(p->listen_fd, 16) != 0 ||
        getsockname(p->listen_fd, (sockaddr *)&a, &n) != 0) {
        *err = std::string("proxy: ") + strerror(errno);
        return false;
    }
    p->port = ntohs(a.sin_port);
    // Started last, since the thread reads the fields set above. It keeps the pointer, so *p must
    // stay in place until proxy_stop has joined it.
    p->th = std::thread(proxy_loop, p);
    return true;
}

void proxy_hold_on(TcpProxy *p, const std::string &pattern) {
    // Applies to chunks read from now on; those already queued are not searched.
    std::lock_guard<std::mutex> l(p->m);
    p->hold_pattern = pattern;
}

bool proxy_wait_held(TcpProxy *p, double timeout_s) {
    for (double until = pg_now() + timeout_s; pg_now() < until; usleep(5000)) {
        // The lock ends with the loop body, before the usleep, so the proxy thread can take it
        // between checks and set holding.
        std::lock_guard<std::mutex> l(p->m);
        if (p->holding) return true;
    }
    return false;
}

void proxy_release(TcpProxy *p) {
    std::lock_guard<std::mutex> l(p->m);
    // Only a request: the proxy thread lifts the hold in its next round and clears both flags.
    p->release_now = true;
}

// The sockets are closed by the proxy thread in its next round, so this may return shortly before
// the connections are gone.
void proxy_cut(TcpProxy *p) { p->cut_all = true; }

void proxy_stop(TcpProxy *p) {
    p->stop = true;
    // The join comes before the close because the loop still polls listen_fd. The two checks let
    // this run on a proxy that never started, or a second time.
    if (p->th.joinable()) p->th.join();
    if (p->listen_fd >= 0) close(p->listen_fd);
    p->listen_fd = -1;
}
