// The record of one pass: begun once the unit's present address is known, written whole
// at every journaled step and at its end, each time in one committed transaction.
#include <cstring>

#include "records/rec_internal.h"

// Holds the one open pass in g_rec.pass and writes it to SQLite. rec_pass_begin inserts its row
// together with its board; afterwards rows, events and fields gather in memory, and each step's
// begin and end, a reservation and the pass's end write the whole pass through rec_write_pass.
// Steps do not overlap: open_step is the index of the running one, or -1, and both a new step and
// the pass's end are refused while it is set. Wall-clock times are stored for reading, while
// durations come from the monotonic clock.
static RecPass rec_scratch;  // what rec_pass() hands out while no pass is open

RecPass &rec_pass() {
    if (g_rec.pass_open) return g_rec.pass;
    // Blanked at every call, so what a caller writes with no pass open is forgotten and record_id
    // reads as empty.
    rec_scratch = RecPass{};
    return rec_scratch;
}

static std::string rec_sha_hex(const std::optional<RecSha256> &d) {
    if (!d) return {};
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : *d) {
        // High half first, so the byte 0x3c gives "3c" and a digest comes out as 64 characters.
        s.push_back(hex[v >> 4]);
        s.push_back(hex[v & 15]);
    }
    return s;
}

static std::optional<int64_t> rec_check_value(RecCheck c) {
    // A check not made is stored as NULL. The others are stored as their enum number, so
    // renumbering RecCheck would change the meaning of rows already in the file.
    if (c == RecCheck::NotMade) return std::nullopt;
    return (int64_t)c;
}

static std::optional<int64_t> rec_opt16(const std::optional<int16_t> &v) {
    // An empty value must stay empty to be stored as NULL; 0 and negative results are real values.
    if (!v) return std::nullopt;
    return *v;
}

// The operator's last decision that ended the pass, if any.
static const char *rec_decision(const RecPass &p) {
    // Searched from the end, so the latest decision wins: Tab, then a refusal by the guard, then
    // Next gives Next. Other kinds of event are passed over, and with no decision the result is
    // null.
    for (auto it = p.events.rbegin(); it != p.events.rend(); ++it) switch (it->kind) {
        case RecEventKind::Next:
        case RecEventKind::Label:
        case RecEventKind::Tab:
        case RecEventKind::Esc: return rec_event_name(it->kind);
        default: break;
        }
    return nullptr;
}

static bool rec_write_rows(const RecPass &p, RecError *err) {
    RecStmt del, ins;
    if (!rec_prepare(g_rec.db, &del, "DELETE FROM pass_rows WHERE record_id = ?1; ", err) ||
        !rec_prepare(g_rec.db, &ins,
                     "INSERT INTO pass_rows (record_id, row_no, label, sent, received, errors, "
                     "state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     err))
        return false;
    // The old rows go first because the insert is a plain one: the pass is written several times,
    // and the same rows would otherwise be inserted again.
    rec_bind_text(&del, 1, p.record_id);
    if (!rec_step_done(g_rec.db, &del, err, "record store: table rows")) return false;
    for (size_t i = 0; i < p.rows.size(); i++) {
        const RecRow &r = p.rows[i];
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // round of these loops starts with a reset.
        sqlite3_reset(ins.st);
        rec_bind_text(&ins, 1, p.record_id);
        rec_bind_int(&ins, 2, (int64_t)i);
        rec_bind_text(&ins, 3, r.label);
        rec_bind_int(&ins, 4, r.send);
        rec_bind_int(&ins, 5, r.receive);
        rec_bind_int(&ins, 6, r.error);
        rec_bind_int(&ins, 7, r.state);
        if (!rec_step_done(g_rec.db, &ins, err, "record store: table rows")) return false;
    }
    return true;
}

static bool rec_write_events(const RecPass &p, RecError *err) {
    RecStmt ins;
    if (!rec_prepare(g_rec.db, &ins,
                     "INSERT OR REPLACE INTO pass_events (record_id, event_no, at_utc_ms, kind, "
                     "address, value) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     err))
        return false;
    // Events are only appended by rec_pass_event, so number i goes on naming the same event and is
    // simply written over. That is why no DELETE comes first here, unlike for rows and steps.
    for (size_t i = 0; i < p.events.size(); i++) {
        const RecEvent &e = p.events[i];
        sqlite3_reset(ins.st);
        rec_bind_text(&ins, 1, p.record_id);
        rec_bind_int(&ins, 2, (int64_t)i);
        rec_bind_int(&ins, 3, e.at_utc_ms);
        rec_bind_text(&ins, 4, rec_event_name(e.kind));
        rec_bind_mac(&ins, 5, e.address);
        rec_bind_int(&ins, 6, e.value);
        if (!rec_step_done(g_rec.db, &ins, err, "record store: events")) return false;
    }
    return true;
}

static bool rec_write_steps(const RecPass &p, RecError *err) {
    RecStmt del, ins;
    // A reservation taken over or released leaves the journal: the pass's steps are
    // written whole.
    if (!rec_prepare(g_rec.db, &del, "DELETE FROM steps WHERE record_id = ?1", err) ||
        !rec_prepare(g_rec.db, &ins,
                     "INSERT OR REPLACE INTO steps (record_id, step_no, kind, state, address, "
                     "flag, result, started_utc_ms, ended_utc_ms, duration_ms) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                     err))
        return false;
    rec_bind_text(&del, 1, p.record_id);
    if (!rec_step_done(g_rec.db, &del, err, "record store: journal")) return false;
    for (size_t i = 0; i < p.steps.size(); i++) {
        const RecStep &s = p.steps[i];
        sqlite3_reset(ins.st);
        rec_bind_text(&ins, 1, p.record_id);
        // The number is the position in the vector, so it moves when a reservation is dropped:
        // reserved as step 0, an address is written as a new step that becomes step 0 itself.
        rec_bind_int(&ins, 2, (int64_t)i);
        rec_bind_text(&ins, 3, rec_step_kind_name(s.kind));
        rec_bind_text(&ins, 4, rec_step_state_name(s.state));
        rec_bind_mac(&ins, 5, s.address);
        rec_bind_int(&ins, 6, s.flag);
        rec_bind_opt(&ins, 7, rec_opt16(s.result));
        rec_bind_int(&ins, 8, s.started_utc_ms);
        rec_bind_opt(&ins, 9, s.ended_utc_ms);
        rec_bind_opt(&ins, 10, s.duration_ms);
        if (!rec_step_done(g_rec.db, &ins, err, "record store: journal")) return false;
    }
    return true;
}

// Writes the whole pass as it stands; the caller holds the transaction.
static bool rec_write_pass(const RecPass &p, RecError *err) {
    // The UPDATE names only what can change during a pass. The address it was found with, its
    // board, number, phase and training flag are set by the INSERT in rec_pass_begin and stay.
    RecStmt s;
    if (!rec_prepare(g_rec.db, &s,
                     "UPDATE passes SET outcome = ?2, ended_utc_ms = ?3, duration_ms = ?4, "
                     "address_tested = ?5, label = ?6, model = ?7, hw_version = ?8, "
                     "rom_version = ?9, fw_version = ?10, server_name = ?11, "
                     "ident_replies = ?12, model_check = ?13, name_check = ?14, "
                     "label_check = ?15, fw_file = ?16, fw_size = ?17, fw_sha256 = ?18, "
                     "banner = ?19, final_reset = ?20, decision = ?21, address_new = ?22, "
                     "first_banner = ?23, rework = ?24, clock_step_ms = ?25, clock_stepped = ?26 "
                     "WHERE record_id = ?1",
                     err))
        return false;
    rec_bind_text(&s, 1, p.record_id);
    rec_bind_text(&s, 2, rec_outcome_name(p.outcome));
    rec_bind_opt(&s, 3, p.ended_utc_ms);
    rec_bind_opt(&s, 4, p.duration_ms);
    rec_bind_mac(&s, 5, p.tested);
    rec_bind_mac(&s, 6, p.label);
    const std::string *bytes[] = {&p.model, &p.hw_version, &p.rom_version, &p.fw_version, &p.server_name};
    // Fills parameters 7 to 11, so the order of the array must follow the columns model to
    // server_name in the statement.
    for (int i = 0; i < 5; i++) rec_bind_blob(&s, 7 + i, *bytes[i]);
    rec_bind_opt(&s, 12, rec_opt16(p.ident_replies));
    rec_bind_opt(&s, 13, rec_check_value(p.model_check));
    rec_bind_opt(&s, 14, rec_check_value(p.name_check));
    rec_bind_opt(&s, 15, rec_check_value(p.label_check));
    // No file name means no download image, stored as NULL and not as an empty name.
    if (p.fw_file.empty()) sqlite3_bind_null(s.st, 16);
    else rec_bind_blob(&s, 16, p.fw_file);
    rec_bind_opt(&s, 17, p.fw_size);
    // A parameter left unbound is NULL in SQLite, so a missing digest, decision or clock flag
    // needs no else.
    if (p.fw_sha256) rec_bind_text(&s, 18, rec_sha_hex(p.fw_sha256));
    rec_bind_opt(&s, 19, rec_opt16(p.banner));
    rec_bind_int(&s, 20, p.final_reset);
    // SQLITE_STATIC makes SQLite keep the pointer without a copy, so the name must stay valid
    // until the statement has run.
    if (const char *d = rec_decision(p)) sqlite3_bind_text(s.st, 21, d, -1, SQLITE_STATIC);
    rec_bind_mac(&s, 22, p.new_address);
    rec_bind_opt(&s, 23, rec_opt16(p.first_banner));
    rec_bind_int(&s, 24, p.rework);
    rec_bind_opt(&s, 25, p.clock_step_ms);
    if (p.clock_stepped) rec_bind_int(&s, 26, *p.clock_stepped);
    // Stops at the first failure, and the false result tells the caller to roll back, so the file
    // never holds a pass with only some of its parts renewed.
    return rec_step_done(g_rec.db, &s, err, "record store: pass") && rec_write_rows(p, err) &&
           rec_write_events(p, err) && rec_write_steps(p, err);
}

// Adds to the pass how far the wall clock moved against the monotonic clock since it was
// last looked at in this run (utc and mono: the clocks read now).
static void rec_clock_moved(RecPass *p, int64_t utc, int64_t mono) {
    // How far the wall clock has run ahead of the monotonic one since the run began: 60300 ms
    // against 60000 ms gives 300. With 0 at the last look, moved is 300; if nothing more happens,
    // the next look gives 0.
    int64_t offset = (utc - g_rec.run.started_utc_ms) - (mono - g_rec.run_mono_ms);
    int64_t moved = offset - g_rec.clock_offset_ms;
    // Kept for the run and not the pass, so a change of the clock between two passes is counted
    // once, in the later pass.
    g_rec.clock_offset_ms = offset;
    p->clock_step_ms = p->clock_step_ms.value_or(0) + moved;
    // Each look is judged by itself, in both directions, and the flag once set stays set. Small
    // movements add up in clock_step_ms without raising it.
    p->clock_stepped = p->clock_stepped.value_or(false) || moved >= REC_CLOCK_STEP_MS || moved <= -REC_CLOCK_STEP_MS;
}

// Drops the reservations of the pass (the write took one over, or the pass ends).
static void rec_drop_reserved(RecPass *p) {
    std::erase_if(p->steps, [](const RecStep &s) { return s.state == RecStepState::Reserved; });
}

static bool rec_commit_pass(RecError *err) {
    // A rollback undoes the file alone. g_rec.pass keeps its changes in memory, so a caller that
    // needs the earlier state must restore it, as rec_pass_end does.
    if (!rec_begin(err)) return false;
    if (!rec_write_pass(g_rec.pass, err)) {
        rec_rollback();
        return false;
    }
    return rec_commit(err);
}

bool rec_pass_reserve(const RecMac &address, RecError *err) {
    RecPass &p = g_rec.pass;
    // An earlier reservation goes first, so a pass holds one at most, for the address last
    // allowed.
    rec_drop_reserved(&p);
    RecStep s;
    s.kind = RecStepKind::MacWrite;
    s.state = RecStepState::Reserved;
    s.address = address;
    s.flag = 1;
    s.started_utc_ms = rec_utc_ms();
    p.steps.push_back(s);
    p.new_address = address;
    // Written without a transaction of its own: rec_ledger_allows already holds one, and the check
    // and the reservation must be committed together.
    return rec_write_pass(p, err);
}

bool rec_pass_begin(const RecMac &carried, const RecMac &new_address, bool after_tab, RecError *err) {
    if (!g_rec.run_id) return rec_fail(err, "record store: no run begun");
    if (g_rec.pass_open) return rec_fail(err, "record store: the previous pass was not ended");
    RecPass p;
    if (!rec_random_id(&p.record_id, err)) return false;
    p.station_id = g_rec.station_id;
    p.run_id = g_rec.run_id;
    // The count is raised only after the commit below, so a pass that could not be begun uses up
    // no number; the first pass of a run gets 1.
    p.seq = g_rec.pass_count + 1;
    p.phase = g_rec.run.phase;
    p.training = g_rec.run.training;
    p.after_tab = after_tab;
    p.carried = carried;
    p.new_address = new_address;
    p.started_utc_ms = rec_utc_ms();
    // Read right after the wall clock, since rec_clock_moved compares the two as one moment. The
    // pass keeps it as time since the run began, because a raw monotonic reading means nothing
    // outside this start of the machine.
    int64_t mono = rec_mono_ms();
    p.run_mono_ms = mono - g_rec.run_mono_ms;
    rec_clock_moved(&p, p.started_utc_ms, mono);
    RecStmt s;
    // Prepared and bound before the transaction opens, so a failure here has nothing to roll back.
    if (!rec_prepare(g_rec.db, &s,
                     "INSERT INTO passes (record_id, station_id, run_id, seq, phase, training, "
                     "after_tab, outcome, started_utc_ms, address_carried, address_new, board_id, "
                     "board_ambiguous, run_mono_ms, clock_step_ms, clock_stepped) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6, ?7, 'open', ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                     err))
        return false;
    rec_bind_text(&s, 1, p.record_id);
    rec_bind_text(&s, 2, p.station_id);
    rec_bind_int(&s, 3, p.run_id);
    rec_bind_int(&s, 4, p.seq);
    rec_bind_int(&s, 5, p.phase);
    rec_bind_int(&s, 6, p.training);
    rec_bind_int(&s, 7, p.after_tab);
    rec_bind_int(&s, 8, p.started_utc_ms);
    rec_bind_mac(&s, 9, p.carried);
    rec_bind_mac(&s, 10, p.new_address);
    // The board and the pass in one transaction: two stations on one store never both
    // start a board for one address, nor number two boards alike.
    if (!rec_begin(err)) return false;
    int64_t board = 0;
    // This may insert a new board for the pass, so every failure from here to the commit rolls
    // back, or a board without its pass would be left.
    if (!rec_board_for(g_rec.db, p.carried, p.record_id, &board, &p.board_ambiguous, err)) {
        rec_rollback();
        return false;
    }
    p.board_id = board;
    rec_bind_int(&s, 11, board);
    rec_bind_int(&s, 12, p.board_ambiguous);
    rec_bind_opt(&s, 13, p.run_mono_ms);
    rec_bind_opt(&s, 14, p.clock_step_ms);
    // Never empty at this point: rec_clock_moved above has set it.
    rec_bind_int(&s, 15, *p.clock_stepped);
    if (!rec_step_done(g_rec.db, &s, err, "record store: pass")) {
        rec_rollback();
        return false;
    }
    if (!rec_commit(err)) return false;
    // The pass becomes the open one only once it is committed. After any earlier failure g_rec
    // still says that no pass is open.
    g_rec.pass = std::move(p);
    g_rec.pass_open = true;
    g_rec.pass_count++;
    // Read again after the commit, so the pass's duration leaves out the time taken to insert it.
    g_rec.pass_mono_ms = rec_mono_ms();
    g_rec.open_step = -1;
    return true;
}

void rec_pass_row(size_t index, const char *label, uint32_t send, uint32_t receive, uint32_t error, int16_t state) {
    // Rows 0 to 64 are kept and anything higher is ignored.
    if (!g_rec.pass_open || index > 64) return;
    std::vector<RecRow> &rows = g_rec.pass.rows;
    // Rows may come in any order: index 3 first creates blank rows 0 to 2 as well. The same index
    // again replaces the row, so the last counts stand.
    if (rows.size() <= index) rows.resize(index + 1);
    rows[index] = RecRow{label ? label : "", send, receive, error, state};
}

void rec_pass_event(RecEventKind kind, const RecMac *address, int16_t value) {
    if (!g_rec.pass_open) return;
    RecEvent e;
    e.kind = kind;
    e.at_utc_ms = rec_utc_ms();
    if (address) e.address = *address;
    e.value = value;
    // In memory only. A station killed before the next step or the pass's end loses the event.
    g_rec.pass.events.push_back(e);
    if (kind == RecEventKind::FactoryRepeat) g_rec.pass.rework++;
}

bool rec_step_begin(RecStepKind kind, const RecMac &address, int16_t flag, RecError *err) {
    if (!g_rec.pass_open) return rec_fail(err, "record store: no pass begun");
    // Refused before anything is changed, so the running step keeps its place as the open one.
    if (g_rec.open_step >= 0) return rec_fail(err, "record store: the previous step was not ended");
    RecStep s;
    s.kind = kind;
    s.address = address;
    s.flag = flag;
    s.started_utc_ms = rec_utc_ms();
    if (kind == RecStepKind::MacWrite && flag == 1) {
        // The write takes the guard's reservation over, and names the address given.
        rec_drop_reserved(&g_rec.pass);
        g_rec.pass.new_address = address;
    }
    g_rec.pass.steps.push_back(s);
    // Taken after the drop and the push, because dropping a reservation moves the later steps
    // down.
    g_rec.open_step = (int)g_rec.pass.steps.size() - 1;
    // Started before the commit, so a step's duration includes the time to journal it.
    g_rec.step_mono_ms = rec_mono_ms();
    return rec_commit_pass(err);
}

bool rec_step_end(int16_t result, RecError *err) {
    if (!g_rec.pass_open || g_rec.open_step < 0) return rec_fail(err, "record store: no step begun");
    RecStep &s = g_rec.pass.steps[(size_t)g_rec.open_step];
    // The file still shows the step as begun until the commit below. If that fails, the next start
    // finds a step with no result.
    s.state = RecStepState::Done;
    s.result = result;
    s.ended_utc_ms = rec_utc_ms();
    s.duration_ms = rec_mono_ms() - g_rec.step_mono_ms;
    // -1: no connection, so the reset request itself never went out.
    if (s.kind == RecStepKind::FactoryReset && s.flag == 0 && result != -1) g_rec.pass.final_reset = true;
    g_rec.open_step = -1;
    return rec_commit_pass(err);
}

bool rec_pass_end(RecOutcome how, RecError *err) {
    if (!g_rec.pass_open) return rec_fail(err, "record store: no pass begun");
    if (g_rec.open_step >= 0) return rec_fail(err, "record store: a step is still open");
    RecPass &p = g_rec.pass;
    switch (how) {
    // The caller's choice between these two does not count: the last banner decides. Passed with a
    // banner of 3 is stored as Failed, and so is a pass with no banner, since an empty value does
    // not equal 0.
    case RecOutcome::Passed:
    case RecOutcome::Failed: p.outcome = p.banner == 0 ? RecOutcome::Passed : RecOutcome::Failed; break;
    case RecOutcome::DownloadFailed:
    case RecOutcome::Aborted: p.outcome = how; break;
    // Leaves the pass open and unchanged, as nothing has been set yet.
    default: return rec_fail(err, "record store: a pass cannot end as %s", rec_outcome_name(how));
    }
    p.ended_utc_ms = rec_utc_ms();
    int64_t mono = rec_mono_ms();
    p.duration_ms = mono - g_rec.pass_mono_ms;
    rec_clock_moved(&p, *p.ended_utc_ms, mono);
    // A copy of all the steps, not just the reserved ones. If the commit fails the file still
    // holds the reservation, and putting the copy back keeps memory in line with it.
    std::vector<RecStep> reserved = p.steps;
    rec_drop_reserved(&p);
    if (!rec_commit_pass(err)) {
        p.steps = reserved;
        p.outcome = RecOutcome::Open;  // stays journaled as open; the station ends now
        return false;
    }
    // Only after the commit; from here on rec_pass() hands out the blank pass and a new one may
    // begin.
    g_rec.pass_open = false;
    return true;
}
