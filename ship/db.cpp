// The connection to the central database: the connection string checked before use (no
// password in it), libpq's own handling of TLS and of the password file, messages that name
// the server but never repeat the string, and the statement and column helpers.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ship/db_internal.h"

bool ship_fail(ShipError *err, const char *fmt, ...) {
    if (err) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err->text, sizeof err->text, fmt, ap);
        va_end(ap);
        err->sqlstate[0] = 0;
    }
    return false;
}

// libpq's message as one line: its lines joined with "; ", tabs and the final newline gone.
static std::string ship_pg_message(const char *msg) {
    std::string out;
    for (const char *p = msg ? msg : ""; *p; p++) {
        if (*p == '\n') {
            if (p[1]) out += "; ";
        } else if (*p != '\r') {
            out += *p == '\t' ? ' ' : *p;
        }
    }
    return out.empty() ? "no reason given" : out;
}

bool ship_conninfo_check(const char *conninfo, ShipError *err, const char *source) {
    if (!conninfo || !*conninfo) return ship_fail(err, "%s is not set: give a libpq connection string or URI", source);
    char *perr = nullptr;
    PQconninfoOption *opts = PQconninfoParse(conninfo, &perr);
    // libpq's parse message quotes the text it could not read, which may be a secret.
    PQfreemem(perr);
    if (!opts) return ship_fail(err, "%s is not a valid libpq connection string or URI", source);
    bool password = false;
    for (PQconninfoOption *o = opts; o->keyword; o++)
        if (!strcmp(o->keyword, "password") && o->val && *o->val) password = true;
    PQconninfoFree(opts);
    if (password)
        return ship_fail(err,
                         "%s carries a password: remove it and put it in the "
                         "password file (~/.pgpass or PGPASSFILE) or in PGPASSWORD",
                         source);
    return true;
}

// host:port/dbname of a connection, as libpq resolved them.
static std::string ship_where(PGconn *c) {
    const char *host = PQhost(c), *port = PQport(c), *db = PQdb(c);
    std::string w = host && *host ? host : "(default)";
    if (port && *port) w += std::string(":") + port;
    return w + "/" + (db ? db : "");
}

// A notice (a warning of the server, a message of libpq) as one line of the program's log.
static void ship_notice(void *, const char *message) {
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, ship_pg_message(message).c_str());
    fflush(stderr);
}

// The sslmode the connection will have: the string's, else PGSSLMODE, else libpq's default.
static std::string ship_sslmode(const char *conninfo) {
    std::string mode;
    PQconninfoOption *opts = PQconninfoParse(conninfo, nullptr);
    for (PQconninfoOption *o = opts; o && o->keyword; o++)
        if (!strcmp(o->keyword, "sslmode") && o->val) mode = o->val;
    PQconninfoFree(opts);
    const char *env = getenv("PGSSLMODE");
    if (mode.empty() && env) mode = env;
    return mode.empty() ? "prefer" : mode;
}

static PGconn *ship_connect_once(const char *conninfo, const char *sslmode) {
    // Defaults first: whatever the string says comes after and wins (but sslmode, when
    // given here). The keepalives let a connection whose server vanished fail within a
    // minute instead of hanging.
    const char *keys[] = {"application_name", "connect_timeout", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "dbname",          "sslmode",         nullptr};
    const char *vals[] = {"qcship", "10", "20", "5", "4", conninfo, sslmode, nullptr};
    if (!sslmode) keys[6] = nullptr;
    return PQconnectdbParams(keys, vals, 1);
}

// The server's keepalive for this session: never longer than the client's own.
static bool ship_server_keepalive(PGconn *c) {
    static const struct {
        const char *name;
        int ours;
    } keep[] = {{"tcp_keepalives_idle", 20}, {"tcp_keepalives_interval", 5}, {"tcp_keepalives_count", 4}};
    std::string sql;
    for (const auto &k : keep) {
        PGresult *r = PQexec(c, (std::string("SELECT current_setting('") + k.name + "')").c_str());
        int now = PQresultStatus(r) == PGRES_TUPLES_OK ? atoi(PQgetvalue(r, 0, 0)) : 0;
        PQclear(r);
        int v = now > 0 && now < k.ours ? now : k.ours;
        sql += std::string("SET ") + k.name + " = " + std::to_string(v) + "; ";
    }
    PGresult *r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
}

ShipDb *ship_connect(const char *conninfo, ShipError *err, const char *source) {
    if (!ship_conninfo_check(conninfo, err, source)) return nullptr;
    // libpq's prefer tries TLS and, after any failure, again without: a wrong password
    // would be offered twice and logged twice by the server. TLS first, then without TLS
    // only where TLS itself failed: a server without it, a TLS error, or a pg_hba.conf
    // that takes this user only without TLS. A refused password is not tried again.
    bool prefer = ship_sslmode(conninfo) == "prefer";
    PGconn *c = ship_connect_once(conninfo, prefer ? "require" : nullptr);
    if (prefer && c && PQstatus(c) != CONNECTION_OK) {
        const char *m = PQerrorMessage(c);
        static const char *const tls_only[] = {"does not support SSL", "SSL is not supported",
                                               "not compiled in",      "SSL error",
                                               "SSL SYSCALL",          "pg_hba.conf"};
        bool again = false;
        for (const char *t : tls_only) again = again || strstr(m, t);
        if (again) {
            PQfinish(c);
            c = ship_connect_once(conninfo, "disable");
        }
    }
    if (!c) {
        ship_fail(err, "cannot connect to the database: out of memory");
        return nullptr;
    }
    if (PQstatus(c) != CONNECTION_OK) {
        ship_fail(err, "cannot connect to the database %s: %s", ship_where(c).c_str(),
                  ship_pg_message(PQerrorMessage(c)).c_str());
        PQfinish(c);
        return nullptr;
    }
    PQsetNoticeProcessor(c, ship_notice, nullptr);
    // libpq itself refuses a server without TLS when sslmode asks for it; this holds the
    // line should a libpq without TLS support ever be linked. It judges by the mode asked
    // for (prefer's first try asks for require), and a Unix-domain socket, which never
    // carries TLS, is the machine's own: the owner's --init over the local socket.
    const std::string asked = ship_sslmode(conninfo);
    const char *host = PQhost(c);
    bool local = !host || !*host || host[0] == '/' || host[0] == '@';
    bool need_tls = !local && (asked == "require" || asked.rfind("verify-", 0) == 0);
    if (need_tls && !PQsslInUse(c)) {
        ship_fail(err,
                  "cannot connect to the database %s: sslmode asks for TLS and the "
                  "connection has none",
                  ship_where(c).c_str());
        PQfinish(c);
        return nullptr;
    }
    // Every statement reads and writes the schema qc by name; nothing the role's search
    // path holds can stand in for a table or function of ours. The foreign key checks of
    // a batch are planned for the tables as they are: a plan cached while a new database
    // was empty would scan a whole table for every row shipped ever after.
    PGresult *r = PQexec(c, "SET search_path = pg_catalog; SET plan_cache_mode = force_custom_plan");
    bool set = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    set = set && ship_server_keepalive(c);
    if (!set) {
        ship_fail(err, "database %s: %s", ship_where(c).c_str(), ship_pg_message(PQerrorMessage(c)).c_str());
        PQfinish(c);
        return nullptr;
    }
    auto *db = new ShipDb;
    db->conn = c;
    return db;
}

void ship_disconnect(ShipDb *db) {
    if (!db) return;
    PQfinish(db->conn);
    delete db;
}

std::string ship_describe(ShipDb *db) {
    std::string d = std::string(PQuser(db->conn)) + "@" + ship_where(db->conn);
    if (!PQsslInUse(db->conn)) return d + ", without TLS";
    const char *proto = PQsslAttribute(db->conn, "protocol");
    return d + ", TLS " + (proto ? proto : "");
}

bool ship_alive(ShipDb *db) { return db && PQstatus(db->conn) == CONNECTION_OK; }

bool ship_run(ShipDb *db, const char *what, const char *sql, const ShipParams &params, ShipResult *res, ShipError *err,
              ExecStatusType want) {
    std::vector<const char *> vals;
    for (const auto &p : params) vals.push_back(p ? p->c_str() : nullptr);
    PQclear(res->r);
    res->r = PQexecParams(db->conn, sql, (int)vals.size(), nullptr, vals.data(), nullptr, nullptr, 0);
    if (PQresultStatus(res->r) == want) return true;
    ship_fail(err, "%s: %s", what, ship_pg_message(PQerrorMessage(db->conn)).c_str());
    ship_note_state(res->r, err);
    return false;
}

void ship_note_state(const PGresult *r, ShipError *err) {
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (err) snprintf(err->sqlstate, sizeof err->sqlstate, "%s", state ? state : "");
}

bool ship_exec(ShipDb *db, const char *what, const char *sql, ShipError *err) {
    ShipResult res;
    res.r = PQexec(db->conn, sql);
    if (PQresultStatus(res.r) == PGRES_COMMAND_OK) return true;
    ship_fail(err, "%s: %s", what, ship_pg_message(PQerrorMessage(db->conn)).c_str());
    ship_note_state(res.r, err);
    return false;
}

void ship_rollback(ShipDb *db) {
    if (PQstatus(db->conn) != CONNECTION_OK) return;  // the server dropped it with the connection
    PQclear(PQexec(db->conn, "ROLLBACK"));
}

std::string ship_col(const ShipResult &res, int row, int col) {
    const char *v = PQgetvalue(res.r, row, col);
    return v ? v : "";
}

bool ship_col_null(const ShipResult &res, int row, int col) { return PQgetisnull(res.r, row, col) != 0; }

int64_t ship_col_int(const ShipResult &res, int row, int col) { return ship_col_opt(res, row, col).value_or(0); }

std::optional<int64_t> ship_col_opt(const ShipResult &res, int row, int col) {
    if (ship_col_null(res, row, col)) return std::nullopt;
    const char *v = PQgetvalue(res.r, row, col);
    char *end = nullptr;
    long long n = strtoll(v, &end, 10);
    if (end == v || *end) return std::nullopt;
    return (int64_t)n;
}

std::optional<RecMac> ship_col_mac(const ShipResult &res, int row, int col) {
    RecMac m;
    if (ship_col_null(res, row, col) || !rec_mac_parse(PQgetvalue(res.r, row, col), &m)) return std::nullopt;
    return m;
}

std::string ship_col_hex(const ShipResult &res, int row, int col) {
    std::string bytes;
    if (!ship_unhex(ship_col(res, row, col), &bytes)) bytes.clear();
    return bytes;
}

std::string ship_hex(const std::string &bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 15]);
    }
    return s;
}

static int ship_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ship_unhex(const std::string &hex, std::string *bytes) {
    bytes->clear();
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = ship_nibble(hex[i]), lo = ship_nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back((char)(hi << 4 | lo));
    }
    return true;
}

std::string ship_mac(const RecMac &m) {
    char hex[13];
    rec_mac_hex(m, hex);
    return hex;
}

std::optional<std::string> ship_mac(const std::optional<RecMac> &m) {
    if (!m) return std::nullopt;
    return ship_mac(*m);
}
