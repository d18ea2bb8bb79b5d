// A store opened for a report's own SQL: read-only, on a connection of its own, with
// statements prepared once and run many times, their rows handed over column by column
// without copying, and one SQL function, period(ms), that the report supplies.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/reader.h"

struct RecSql;
struct RecSqlStmt;

// nullptr with the reason when the file cannot be opened, is not ours, or is newer.
// Older schemas are opened as they are: *version tells which one it is.
[[nodiscard]] RecSql *rec_sql_open(const char *path, int *version, RecError *err);
void rec_sql_close(RecSql *q);  // nullptr is fine
// The reader of whole passes on the same file.
[[nodiscard]] RecReader *rec_sql_reader(RecSql *q);

// SQL's period(ms) calls fn(ms, ctx) from here on; it must return the same for the same ms.
void rec_sql_period(RecSql *q, int64_t (*fn)(int64_t ms, void *ctx), void *ctx);

// A value bound to ?N, in order from ?1.
struct RecSqlArg {
    enum Kind : uint8_t { Null, Int, Text } kind = Null;
    int64_t i = 0;
    std::string t;
    static RecSqlArg of(int64_t v) { return RecSqlArg{Int, v, {}}; }
    static RecSqlArg of(std::string v) { return RecSqlArg{Text, 0, std::move(v)}; }
};

// Prepares one statement; the main database stays read-only whatever it says (only TEMP
// tables can be written). nullptr with the reason.
[[nodiscard]] RecSqlStmt *rec_sql_prepare(RecSql *q, const char *sql, RecError *err);
void rec_sql_finalize(RecSqlStmt *s);  // nullptr is fine
// Runs s with args and calls fn for each row until it returns false. false with the
// reason on an error.
[[nodiscard]] bool rec_sql_run(RecSqlStmt *s, const std::vector<RecSqlArg> &args,
                               bool (*fn)(RecSqlStmt *row, void *ctx), void *ctx, RecError *err);
// Prepares, runs and finalizes one statement.
[[nodiscard]] bool rec_sql_each(RecSql *q, const char *sql, const std::vector<RecSqlArg> &args,
                                bool (*fn)(RecSqlStmt *row, void *ctx), void *ctx, RecError *err);

// The columns of the row at hand. Text and blobs come whole, valid until the next row.
[[nodiscard]] bool rec_sql_is_null(RecSqlStmt *row, int col);
[[nodiscard]] int64_t rec_sql_int(RecSqlStmt *row, int col);  // 0 for anything but an integer
[[nodiscard]] double rec_sql_real(RecSqlStmt *row, int col);
[[nodiscard]] std::string_view rec_sql_bytes(RecSqlStmt *row, int col);
