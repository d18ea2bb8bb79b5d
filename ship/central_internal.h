// What the central queries' files share inside ship/: statements whose rows are streamed
// one at a time.
#pragma once
#include <string>

#include "ship/db_internal.h"

// Runs one statement in libpq's single-row mode: fn gets each row (a result of one tuple,
// row 0) and returns false to stop, the rest then cancelled. false with the reason.
[[nodiscard]] bool ship_stream(ShipDb *db, const char *what, const std::string &sql, const ShipParams &params,
                               bool (*fn)(const ShipResult &row, void *ctx), void *ctx, ShipError *err);
