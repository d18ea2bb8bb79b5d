// qcship's pieces: the connection to the factory's PostgreSQL database, the central schema
// and its migrations, and the shipping of one batch of a station's records. The program
// (ship/main.cpp) is the loop around them; the central reports are in ship/central.h.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "records/ship_reader.h"

// The reason a call failed, one line for a log. Never holds a password.
struct ShipError {
    char text[768] = {};
    char sqlstate[6] = {};  // the server's SQLSTATE when it refused a statement, else ""
};

struct ShipDb;

// ---- connection --------------------------------------------------------------------------

// Checks a libpq connection string or URI before any use: false when libpq cannot read it
// or when it carries a password (that belongs in the password file or PGPASSWORD, never
// in a string that lands in unit files, process lists and logs). source names the string
// in the message, as the program's user knows it.
[[nodiscard]] bool ship_conninfo_check(const char *conninfo, ShipError *err, const char *source = "QCSHIP_DATABASE");
// Connects as the string says (sslmode included: libpq refuses what it cannot give). The
// message on failure names the server and libpq's reason, never the string itself. With
// sslmode prefer (libpq's default) the password is offered once: TLS is asked for, and
// only a server that has none is tried again without. The server is asked to probe the
// connection as often as the client does (TCP keepalives both ways), so that a session
// whose shipper died ends, and its station lock with it, within a minute. The server's
// notices reach standard error with the program's name.
[[nodiscard]] ShipDb *ship_connect(const char *conninfo, ShipError *err, const char *source = "QCSHIP_DATABASE");
void ship_disconnect(ShipDb *db);  // nullptr is fine
// "user@host:port/dbname, TLS TLSv1.3" or "..., without TLS", for the log.
[[nodiscard]] std::string ship_describe(ShipDb *db);
// Whether the connection still stands (false once the server went away).
[[nodiscard]] bool ship_alive(ShipDb *db);

// ---- schema --------------------------------------------------------------------------------

// The version of the central schema this program writes and reads.
constexpr int SHIP_SCHEMA_VERSION = 2;
// Creates the schema "qc" or brings it up to SHIP_SCHEMA_VERSION, in one transaction;
// *from gets the version found (0: none). Needs an owner's connection; refuses a newer
// schema.
[[nodiscard]] bool ship_init(ShipDb *db, int *from, ShipError *err);
// Whether the database holds exactly the schema this program knows.
[[nodiscard]] bool ship_schema_check(ShipDb *db, ShipError *err);

// ---- shipping ------------------------------------------------------------------------------

// What the shipper of one store keeps between batches. pos: every pass at or below it in
// the store's order is in the database or never leaves the store; it is kept in the
// database in the same transaction as the records, so a restart resumes there. Passes
// above pos shipped while an earlier one was still open are remembered in `above`.
struct ShipState {
    std::string station_id;
    bool loaded = false;  // pos read from the database on this connection
    int64_t pos = 0;
    std::set<int64_t> above;
    std::map<int64_t, std::string> runs_sent;  // run id -> what was last sent of it
    std::string last_record;                   // the last record id shipped
    int64_t backlog = 0;
};

struct ShipBatch {
    int stored = 0;     // records new to the database
    int present = 0;    // records it had already (sent again after an uncertain commit)
    int skipped = 0;    // records the store holds in a form that cannot be read back
    int conflicts = 0;  // ledger entries that found their address given to another unit
    int runs = 0;       // runs sent (new, or ended since)
    bool sent = false;  // a transaction was committed
    bool beat = false;  // its heartbeat followed it (in a transaction of its own)
};

constexpr int SHIP_BATCH_DEFAULT = 500;

// Ships the next batch of at most `limit` finished records of the store (and the runs that
// are new or changed) in one transaction with the new position, then a heartbeat. false
// with the reason when the database failed; nothing of the batch is then stored, and st
// is left so that the next call reads the position from the database again.
[[nodiscard]] bool ship_batch(ShipDb *db, RecShipReader *r, ShipState *st, int limit, ShipBatch *out, ShipError *err);
// A heartbeat row while nothing is to be shipped, so the station shows as alive.
[[nodiscard]] bool ship_heartbeat(ShipDb *db, const ShipState &st, ShipError *err);
// Keeps a failure of shipping and its time in the station's row (qc.stations.last_error).
[[nodiscard]] bool ship_note_error(ShipDb *db, const ShipState &st, const char *text, ShipError *err);
// Removes heartbeats received more than `days` days ago, all but the last of each station;
// their number in *removed. Needs an owner's connection.
[[nodiscard]] bool ship_prune(ShipDb *db, int days, int64_t *removed, ShipError *err);
// SQLSTATEs of a failure: a statement cancelled (statement_timeout, a cancel); a deadlock
// or serialization failure, which a retry of the same batch may pass.
[[nodiscard]] bool ship_err_cancelled(const ShipError &err);
[[nodiscard]] bool ship_err_retry(const ShipError &err);

// ---- stations, their roles and their stores (ship/security.cpp) ----------------------------

// Row-level security on every table of the schema: a role enrolled for a station writes and
// reads only that station's rows (and the ledger's holders); the report role reads all;
// PUBLIC loses CONNECT and TEMPORARY on the database. Run by --init after the schema, with
// an owner's connection; made anew each time.
[[nodiscard]] bool ship_secure(ShipDb *db, ShipError *err);

// What binds a station to one store on one host: the host's machine id and the store's
// real path and inode. has_store is false for a binding by station id alone (the first
// ship records the store).
struct ShipBinding {
    std::string station_id, machine_id, store_path;
    int64_t store_inode = 0;
    bool has_store = false;
};
// This host's machine id (/etc/machine-id; QCSHIP_MACHINE_ID_FILE stands for it in tests),
// "" when there is none.
[[nodiscard]] std::string ship_machine_id();
[[nodiscard]] bool ship_store_binding(const char *path, const std::string &station_id, ShipBinding *b, ShipError *err);
// Registers the station, makes the login role when missing (no password) and binds them;
// move re-binds a station or role bound otherwise. *done says what was done.
[[nodiscard]] bool ship_enroll(ShipDb *db, const std::string &role, const ShipBinding &b, bool move, std::string *done,
                               ShipError *err);

enum class ShipClaim { Ok, Held, Refused, Failed };
// At the start of each session: takes the station's lock (held while the session lasts)
// and checks the role's binding against this store. Held: another session holds the lock
// (err names it); Refused: this role or store may not ship the station (err says why);
// Failed: the database failed. *keepalive_s: how long the server takes at most to drop the
// lock of a session whose connection died.
[[nodiscard]] ShipClaim ship_claim(ShipDb *db, const ShipBinding &b, double *keepalive_s, ShipError *err);
// Whether the database has records of a station (its id as 32 hexadecimal digits).
[[nodiscard]] bool ship_station_known(ShipDb *db, const std::string &station_id, bool *known, ShipError *err);
