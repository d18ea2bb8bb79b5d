// A throwaway PostgreSQL server for tests and benchmarks: a cluster in a temporary folder
// owned by the postgres user, its socket there, listening on loopback on a free port. The
// server is a child of this process that dies with it (a crashed test leaves none behind).
// Also a delaying TCP proxy that stands for a slow or broken network.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

struct PgCluster {
    std::string dir;     // the folder: data/, the socket, server.log, pgpass
    std::string bindir;  // /usr/lib/postgresql/N/bin
    int port = 0;
    int pid = -1;    // the postmaster, -1 while stopped
    int owner = -1;  // the process that started it: only it stops it (see pg_stop)
    // Roles made by pg_start: the owner of test databases, the shipping and the report
    // role of ship/grants.sql, with random passwords in the password file `pgpass`.
    std::string owner_password, ship_password, report_password;
    int databases = 0;
    bool durable = false;         // fsync as a real server does (benchmarks); tests run without
    std::string parent = "/tmp";  // where the folder is made
};

// initdb, the roles and the server; false with the reason.
[[nodiscard]] bool pg_start(PgCluster *c, std::string *err);
// Starts the server again after pg_kill or pg_halt (same folder and port).
[[nodiscard]] bool pg_resume(PgCluster *c, std::string *err);
// Ends the server the way a crash does (immediate shutdown: no checkpoint), and waits.
void pg_kill(PgCluster *c);
// Stops the server cleanly, and waits.
void pg_halt(PgCluster *c);
// Stops the server and removes the folder. Safe to call twice, and does nothing in any
// other process than the one that started the cluster (a forked child that calls exit()
// runs the atexit handlers it inherited).
void pg_stop(PgCluster *c);

// A new empty database owned by qc_owner; its name.
[[nodiscard]] std::string pg_new_database(PgCluster *c, std::string *err);
// A connection string over TCP (127.0.0.1) for the role, without a password: PGPASSFILE
// set to pg_passfile(c) gives it.
[[nodiscard]] std::string pg_tcp(const PgCluster &c, const std::string &db, const std::string &user, int port = 0);
[[nodiscard]] std::string pg_passfile(const PgCluster &c);
// Runs SQL as the superuser over the socket; the first column of every row, one per line.
// false with the server's message in err.
[[nodiscard]] bool pg_sql(const PgCluster &c, const std::string &db, const std::string &sql, std::string *out,
                          std::string *err);
[[nodiscard]] std::string pg_value(const PgCluster &c, const std::string &db, const std::string &sql);
// Enrolls a station of a database with the schema as its admin would (qc.enroll, bound by
// its id alone, so its first ship records the store): the login role st_ID, member of
// qcship, with qcship's password, in the password file. The role's name; "" with err.
[[nodiscard]] std::string pg_enroll(const PgCluster &c, const std::string &db, const std::string &station_id,
                                    std::string *err);

// The delaying proxy: accepts on 127.0.0.1 and forwards to the target port, every chunk
// held back by delay_ms in both directions. hold_on() makes it keep the first chunk from
// the client that contains a pattern (e.g. "COMMIT") until release() or cut().
struct TcpProxy {
    int listen_fd = -1;
    int port = 0, target = 0;
    std::atomic<int> delay_ms{0};
    std::atomic<bool> stop{false}, cut_all{false};
    std::atomic<long long> to_client{0};  // bytes the server sent through it (benchmarks)
    std::mutex m;
    std::string hold_pattern;
    bool holding = false, release_now = false;
    std::thread th;
};
[[nodiscard]] bool proxy_start(TcpProxy *p, int target_port, int delay_ms, std::string *err);
void proxy_hold_on(TcpProxy *p, const std::string &pattern);
// Whether a chunk is held now; waits up to timeout_s for one.
[[nodiscard]] bool proxy_wait_held(TcpProxy *p, double timeout_s);
void proxy_release(TcpProxy *p);
// Closes every connection at once (and keeps accepting new ones).
void proxy_cut(TcpProxy *p);
void proxy_stop(TcpProxy *p);
