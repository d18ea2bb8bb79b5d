// Which board a pass tested. A board is known by the addresses its passes left on it: the
// address a write gave it when the tester confirmed the write; otherwise the address it was
// found with, and for a write that was not confirmed (interrupted, or answered -2 or -3)
// the address written as well. A pass that finds such an address continues that board;
// a blank one, or one no pass of the store left, starts a new board.
#include "records/rec_internal.h"

// The earlier passes (rowid below ?2) that left address ?1 on their board, latest first.
static const char rec_board_candidates[] =
    "SELECT p.board_id, p.rowid FROM steps s JOIN passes p ON p.record_id = s.record_id "
    "WHERE s.kind = 'mac_write' AND s.flag = 1 AND s.address = ?1 AND s.state <> 'reserved' "
    "AND (s.result IS NULL OR s.result <> -1) AND p.rowid < ?2 AND p.board_id IS NOT NULL "
    "UNION ALL "
    "SELECT p.board_id, p.rowid FROM passes p WHERE p.address_carried = ?1 AND p.rowid < ?2 "
    "AND p.board_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM steps s WHERE "
    "s.record_id = p.record_id AND s.kind = 'mac_write' AND s.flag = 1 AND s.result = 0) "
    "ORDER BY 2 DESC";

struct RecBoardStmts {
    RecStmt candidates, insert_board;
};

static bool rec_board_prepare(sqlite3 *db, RecBoardStmts *q, RecError *err) {
    return rec_prepare(db, &q->candidates, rec_board_candidates, err) &&
           rec_prepare(db, &q->insert_board, "INSERT INTO boards (first_record_id) VALUES (?1)", err);
}

// The board of the pass `record_id` (rowid `rowid`) that found `carried`: the latest board
// that had it left on it, *ambiguous when more than one had; else a new board.
static bool rec_board_find(sqlite3 *db, RecBoardStmts *q, const std::string &carried, int64_t rowid,
                           const std::string &record_id, int64_t *board, bool *ambiguous, RecError *err) {
    *board = 0;
    *ambiguous = false;
    RecMac mac{};
    if (rec_mac_parse(carried.c_str(), &mac) && !rec_mac_is_blank(mac)) {
        sqlite3_reset(q->candidates.st);
        rec_bind_text(&q->candidates, 1, carried);
        rec_bind_int(&q->candidates, 2, rowid);
        int rc;
        while ((rc = sqlite3_step(q->candidates.st)) == SQLITE_ROW) {
            int64_t b = rec_col_int(&q->candidates, 0);
            if (*board == 0) *board = b;
            else if (b != *board) {
                *ambiguous = true;
                break;
            }
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rec_fail_db(db, err, "record store: boards");
        sqlite3_reset(q->candidates.st);
        if (*board != 0) return true;
    }
    sqlite3_reset(q->insert_board.st);
    rec_bind_text(&q->insert_board, 1, record_id);
    if (!rec_step_done(db, &q->insert_board, err, "record store: boards")) return false;
    *board = sqlite3_last_insert_rowid(db);
    return true;
}

bool rec_board_for(sqlite3 *db, const RecMac &carried, const std::string &record_id, int64_t *board, bool *ambiguous,
                   RecError *err) {
    RecBoardStmts q;
    char hex[13];
    rec_mac_hex(carried, hex);
    return rec_board_prepare(db, &q, err) && rec_board_find(db, &q, hex, INT64_MAX, record_id, board, ambiguous, err);
}

bool rec_board_assign_all(sqlite3 *db, RecError *err) {
    RecBoardStmts q;
    RecStmt all, set;
    if (!rec_board_prepare(db, &q, err) ||
        !rec_prepare(db, &all, "SELECT rowid, record_id, address_carried FROM passes ORDER BY rowid", err) ||
        !rec_prepare(db, &set, "UPDATE passes SET board_id = ?2, board_ambiguous = ?3 WHERE rowid = ?1", err))
        return false;
    int rc;
    while ((rc = sqlite3_step(all.st)) == SQLITE_ROW) {
        int64_t rowid = rec_col_int(&all, 0), board = 0;
        bool ambiguous = false;
        if (!rec_board_find(db, &q, rec_col_text(&all, 2), rowid, rec_col_text(&all, 1), &board, &ambiguous, err))
            return false;
        sqlite3_reset(set.st);
        rec_bind_int(&set, 1, rowid);
        rec_bind_int(&set, 2, board);
        rec_bind_int(&set, 3, ambiguous);
        if (!rec_step_done(db, &set, err, "record store: boards")) return false;
    }
    return rc == SQLITE_DONE || rec_fail_db(db, err, "record store: boards");
}
