// The MAC-address ledger: which unit each address was given to, and the guard that keeps
// an address given to one unit from being written to another.
#include <cstring>

#include "records/rec_internal.h"

static RecGuard rec_ledger_check(const RecMac &address, const RecMac &unit_present, std::string *other, RecError *err);

bool rec_ledger_same_unit(const RecLedgerEntry &e, const RecMac &present) {
    if (present == e.address) return true;
    // A confirmed write means that unit carries e.address now, so a unit that shows the
    // address it had before is another one that happens to carry the same address.
    if (e.result && *e.result == 0) return false;
    return present == e.previous && !rec_mac_is_blank(present);
}

RecGuard rec_ledger_allows(const RecMac &address, const RecMac &unit_present, std::string *other, RecError *err) {
    if (!g_rec.db) {
        rec_fail(err, "record store: no store open");
        return RecGuard::Error;
    }
    // The check and the reservation are one write transaction: of two stations that share
    // the store and check one address at once, the second sees the first's reservation.
    if (!rec_begin(err)) return RecGuard::Error;
    RecGuard answer = rec_ledger_check(address, unit_present, other, err);
    if (answer == RecGuard::Allowed && g_rec.pass_open && !rec_pass_reserve(address, err)) answer = RecGuard::Error;
    if (answer == RecGuard::Allowed && g_rec.pass_open) {
        if (!rec_commit(err)) return RecGuard::Error;
    } else {
        rec_rollback();
    }
    return answer;
}

static RecGuard rec_ledger_check(const RecMac &address, const RecMac &unit_present, std::string *other, RecError *err) {
    RecStmt s;
    if (!rec_prepare(g_rec.db, &s,
                     "SELECT previous_address, result, record_id FROM ledger WHERE address = ?1 "
                     "AND record_id <> ?2 ORDER BY written_utc_ms",
                     err))
        return RecGuard::Error;
    rec_bind_mac(&s, 1, address);
    rec_bind_text(&s, 2, g_rec.pass_open ? g_rec.pass.record_id : std::string());
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        RecLedgerEntry e;
        e.address = address;
        // A previous address the file holds in a form we cannot read identifies nobody.
        e.previous = rec_col_mac(&s, 0).value_or(RecMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        if (auto r = rec_col_opt(&s, 1)) e.result = (int16_t)*r;
        if (!rec_ledger_same_unit(e, unit_present)) {
            if (other) *other = rec_col_text(&s, 2);
            return RecGuard::Refused;
        }
    }
    if (rc != SQLITE_DONE) {
        rec_fail_db(g_rec.db, err, "record store: ledger");
        return RecGuard::Error;
    }
    return RecGuard::Allowed;
}
