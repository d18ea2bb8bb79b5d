// The store for a report's own SQL: a read-only connection beside the pass reader, so the
// report's aggregates run inside SQLite and only their results cross into the program.
#include "records/reader_sql.h"

#include "records/rec_internal.h"

// Pairs a whole-pass reader with a second SQLite connection to the same path and runs a report's
// statements on that second one. rec_sql_open builds both halves, and rec_sql_period must run
// before a statement that uses period() is prepared. rec_sql_run then steps a prepared statement
// and hands the callback the statement itself as the row. The column functions read SQLite's own
// buffers through it, so they belong inside that callback. Each statement points back to its
// RecSql for error messages, so it must not be run after rec_sql_close.
struct RecSql {
    RecReader *base = nullptr;
    sqlite3 *db = nullptr;
    int64_t (*period)(int64_t, void *) = nullptr;
    void *period_ctx = nullptr;
};

struct RecSqlStmt {
    RecSql *q = nullptr;
    RecStmt s;
};

static bool rec_sql_version_of(sqlite3 *db, int *version) {
    RecStmt s;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s.st, nullptr) != SQLITE_OK ||
        sqlite3_step(s.st) != SQLITE_ROW)
        return false;
    *version = sqlite3_column_int(s.st, 0);
    return true;
}

RecSql *rec_sql_open(const char *path, int *version, RecError *err) {
    RecReader *base = rec_read_open(path, err);
    if (!base) return nullptr;
    auto *q = new RecSql;
    q->base = base;
    if (!rec_connect(path, true, &q->db, err)) {
        rec_sql_close(q);
        return nullptr;
    }
    if (!rec_sql_version_of(q->db, version)) {
        rec_fail_db(q->db, err, "record store");
        rec_sql_close(q);
        return nullptr;
    }
    // A report's temporary tables go to a file, not memory, whatever the history.
    sqlite3_exec(q->db, "PRAGMA temp_store = FILE; PRAGMA cache_size = -8192", nullptr, nullptr, nullptr);
    return q;
}

// Also clears up a half-built RecSql when rec_sql_open fails: sqlite3_close_v2 accepts a null
// handle.
void rec_sql_close(RecSql *q) {
    if (!q) return;
    rec_read_close(q->base);
    sqlite3_close_v2(q->db);
    delete q;
}

RecReader *rec_sql_reader(RecSql *q) { return q->base; }

static void rec_sql_period_call(sqlite3_context *c, int, sqlite3_value **v) {
    auto *q = static_cast<RecSql *>(sqlite3_user_data(c));
    // period(NULL) and period('5') give NULL without calling the report's function.
    if (sqlite3_value_type(v[0]) != SQLITE_INTEGER) {
        sqlite3_result_null(c);
        return;
    }
    sqlite3_result_int64(c, q->period(sqlite3_value_int64(v[0]), q->period_ctx));
}

void rec_sql_period(RecSql *q, int64_t (*fn)(int64_t, void *), void *ctx) {
    q->period = fn;
    q->period_ctx = ctx;
    // DETERMINISTIC lets SQLite reuse a result for the same argument; DIRECTONLY keeps views and
    // triggers in the file's schema from calling the function.
    sqlite3_create_function(q->db, "period", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, q,
                            rec_sql_period_call, nullptr, nullptr);
}

RecSqlStmt *rec_sql_prepare(RecSql *q, const char *sql, RecError *err) {
    auto *s = new RecSqlStmt;
    s->q = q;
    if (!rec_prepare(q->db, &s->s, sql, err)) {
        delete s;
        return nullptr;
    }
    return s;
}

void rec_sql_finalize(RecSqlStmt *s) { delete s; }

bool rec_sql_run(RecSqlStmt *s, const std::vector<RecSqlArg> &args, bool (*fn)(RecSqlStmt *, void *), void *ctx,
                 RecError *err) {
    sqlite3_reset(s->s.st);
    // A reset keeps the old bindings, so without this a run with fewer args would reuse values of
    // the run before; now they are NULL.
    sqlite3_clear_bindings(s->s.st);
    for (size_t i = 0; i < args.size(); i++) {
        const RecSqlArg &a = args[i];
        int n = (int)i + 1;
        if (a.kind == RecSqlArg::Int) rec_bind_int(&s->s, n, a.i);
        else if (a.kind == RecSqlArg::Text) rec_bind_text(&s->s, n, a.t);
        else sqlite3_bind_null(s->s.st, n);
    }
    int rc;
    // When fn stops the loop, rc is still SQLITE_ROW, which counts as success below.
    while ((rc = sqlite3_step(s->s.st)) == SQLITE_ROW)
        if (fn && !fn(s, ctx)) break;
    bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE || rec_fail_db(s->q->db, err, "record store");
    // Ends the read the statement holds open, also after an early stop; views from rec_sql_bytes
    // are invalid from here.
    sqlite3_reset(s->s.st);
    return ok;
}

bool rec_sql_each(RecSql *q, const char *sql, const std::vector<RecSqlArg> &args, bool (*fn)(RecSqlStmt *, void *),
                  void *ctx, RecError *err) {
    RecSqlStmt *s = rec_sql_prepare(q, sql, err);
    if (!s) return false;
    bool ok = rec_sql_run(s, args, fn, ctx, err);
    rec_sql_finalize(s);
    return ok;
}

bool rec_sql_is_null(RecSqlStmt *row, int col) { return sqlite3_column_type(row->s.st, col) == SQLITE_NULL; }

int64_t rec_sql_int(RecSqlStmt *row, int col) { return rec_col_int(&row->s, col); }

double rec_sql_real(RecSqlStmt *row, int col) {
    int t = sqlite3_column_type(row->s.st, col);
    return t == SQLITE_INTEGER || t == SQLITE_FLOAT ? sqlite3_column_double(row->s.st, col) : 0;
}

std::string_view rec_sql_bytes(RecSqlStmt *row, int col) {
    int t = sqlite3_column_type(row->s.st, col);
    // The value is fetched before its length, because sqlite3_column_text may convert it: the
    // integer 42 becomes "42" with length 2.
    const void *p = t == SQLITE_BLOB   ? sqlite3_column_blob(row->s.st, col)
                    : t == SQLITE_NULL ? nullptr
                                       : (const void *)sqlite3_column_text(row->s.st, col);
    int n = sqlite3_column_bytes(row->s.st, col);
    if (!p || n <= 0) return {};
    return std::string_view((const char *)p, (size_t)n);
}
