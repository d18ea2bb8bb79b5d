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
// in a string that lands in unit files, process lists and logs).
[[nodiscard]] bool ship_conninfo_check(const char *conninfo, ShipError *err);
// Connects as the string says (sslmode included: libpq refuses what it cannot give). The
// message on failure names the server and libpq's reason, never the string itself.
[[nodiscard]] ShipDb *ship_connect(const char *conninfo, ShipError *err);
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
