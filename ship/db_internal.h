// What the files of ship/ share: the connection, results that clear themselves, and
// statements with text parameters. Included only inside ship/.
#pragma once
#include <libpq-fe.h>

#include <optional>
#include <string>
#include <vector>

#include "ship/ship.h"

struct ShipDb {
    PGconn *conn = nullptr;
    bool staging = false;  // the session's staging tables are made (ship/shipper.cpp)
};

// A result that clears itself.
struct ShipResult {
    PGresult *r = nullptr;
    ShipResult() = default;
    ShipResult(const ShipResult &) = delete;
    ShipResult &operator=(const ShipResult &) = delete;
    ~ShipResult() { PQclear(r); }
};

// Parameters in libpq's text form; nullopt is SQL NULL.
using ShipParams = std::vector<std::optional<std::string>>;

// Formats the reason into err (which may be null); returns false so callers can return it.
bool ship_fail(ShipError *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Runs one statement; false with the server's reason unless it returned `want`
// (PGRES_COMMAND_OK or PGRES_TUPLES_OK).
[[nodiscard]] bool ship_run(ShipDb *db, const char *what, const char *sql, const ShipParams &params, ShipResult *res,
                            ShipError *err, ExecStatusType want);
// A statement without parameters or rows (BEGIN, COMMIT, DDL); sent as a simple query.
[[nodiscard]] bool ship_exec(ShipDb *db, const char *what, const char *sql, ShipError *err);
void ship_rollback(ShipDb *db);
// Keeps the SQLSTATE of a failed result in err (which may be null).
void ship_note_state(const PGresult *r, ShipError *err);

// Column readers of a result: text ("" for NULL), optional integers, addresses, bytes
// that came as hexadecimal.
[[nodiscard]] std::string ship_col(const ShipResult &res, int row, int col);
[[nodiscard]] bool ship_col_null(const ShipResult &res, int row, int col);
[[nodiscard]] int64_t ship_col_int(const ShipResult &res, int row, int col);
[[nodiscard]] std::optional<int64_t> ship_col_opt(const ShipResult &res, int row, int col);
[[nodiscard]] std::optional<RecMac> ship_col_mac(const ShipResult &res, int row, int col);
[[nodiscard]] std::string ship_col_hex(const ShipResult &res, int row, int col);

// Bytes as lower-case hexadecimal, and back (false for anything else).
[[nodiscard]] std::string ship_hex(const std::string &bytes);
[[nodiscard]] bool ship_unhex(const std::string &hex, std::string *bytes);
// An address as 12 upper-case hexadecimal digits, the form both stores keep.
[[nodiscard]] std::string ship_mac(const RecMac &m);
[[nodiscard]] std::optional<std::string> ship_mac(const std::optional<RecMac> &m);

// The server-time functions and views (ship/clock.cpp), inside --init's rights transaction.
[[nodiscard]] bool ship_clock_sql_apply(ShipDb *db, ShipError *err);
