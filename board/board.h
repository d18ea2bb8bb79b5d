// qcboard's pieces: its settings, the snapshot of the factory that a poller keeps fresh,
// the pages and metrics made from it, the sign-in, and the HTTP server around them.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "report/central.h"
#include "report/report.h"
#include "ship/central.h"

struct BoardConfig {
    std::string central;  // a libpq connection string (no password), or ""
    std::string store;    // a station's store, or ""
    std::string listen_host = "127.0.0.1";
    int port = 8080;
    RepOptions o;                   // zone and --training; the window is set per query
    int silent_s = 300;             // a station is silent after this long without a heartbeat
    std::string tls_cert, tls_key;  // files; both or neither
    std::string users;              // the file of hashed passwords; "" for no sign-in
    int max_connections = 64;       // the server's cap on open connections
    int idle_s = 30;                // a connection idle this long is closed
    int refresh_ms = 500;           // how often the poller reads the source
};
extern BoardConfig board_cfg;

// One station's row of the factory page.
struct BoardStation {
    std::string station_id, line, host;
    bool alive = false;
    std::optional<int64_t> beat_age_ms;  // by the server's clock; none: never heard of
    std::optional<int64_t> offset_ms;    // station clock minus server clock
    bool shipped = false;                // the row came from the factory database
    int64_t backlog = 0;
    std::string last_error;
    std::optional<int64_t> last_error_age_ms;
    RepCounts today;                          // the report's figures since local midnight
    std::map<std::string, int64_t> outcomes;  // today's passes by outcome name
    std::optional<int64_t> failure_utc_ms;    // the latest failing pass, and what failed
    std::string failure_what;
    int64_t conflicts = 0;
};

// An address range with how much of it is used.
struct BoardRange {
    ShipRange r;
    int64_t size = 0, given = 0, left = 0;
    double per_day = 0;               // over the last 7 days
    std::optional<double> days_left;  // none: nothing given lately
};

struct BoardSnapshot {
    bool ok = false;
    std::string error;  // why the source could not be read
    int64_t taken_utc_ms = 0, today_utc_ms = 0;
    std::vector<BoardStation> stations;
    std::vector<BoardRange> ranges;
    std::vector<ShipOverlap> overlaps;
    bool ranges_ok = false;
};

// ---- the source (board/source.cpp) -----------------------------------------------------

// The latest snapshot (never null once board_poll_start ran).
[[nodiscard]] std::shared_ptr<const BoardSnapshot> board_snapshot();
// Reads the source once now into a fresh snapshot.
void board_refresh();
// Starts and stops the poller that refreshes the snapshot every refresh_ms.
void board_poll_start();
void board_poll_stop();
void board_source_close();
// The first millisecond of today in the zone.
[[nodiscard]] int64_t board_today(int64_t now_utc_ms);
[[nodiscard]] int64_t board_now_ms();

// What a station's page shows, read on demand.
struct BoardStationPage {
    RepSummary hours;  // today by hour
    std::vector<RepCause> causes;
    std::vector<RepUnitPass> last;  // its last passes, newest first
    std::vector<RepUnitPass> half;  // interrupted in the last 7 days
};
[[nodiscard]] bool board_read_station(const std::string &station_id, BoardStationPage *out, std::string *err);
[[nodiscard]] bool board_read_unit(const RecMac &address, std::vector<RepUnitPass> *out, std::string *err);
[[nodiscard]] bool board_read_conflicts(std::vector<ShipConflict> *conflicts, std::vector<RepDuplicate> *dups,
                                        std::string *err);

// ---- pages (board/pages.cpp) -----------------------------------------------------------

struct BoardReply {
    int status = 200;
    std::string type = "text/html; charset=utf-8";
    std::string body;
    std::string allow;  // for 405
};
// The reply to GET of a path; address is the query's address= ("" for none).
[[nodiscard]] BoardReply board_route(const std::string &path, const std::string &address);
[[nodiscard]] std::string board_metrics(const BoardSnapshot &s);
[[nodiscard]] std::string board_esc(const std::string &utf8);   // HTML-escaped
[[nodiscard]] std::string board_dev(const std::string &bytes);  // a device string, shown and escaped

// ---- sign-in (board/auth.cpp) ----------------------------------------------------------

// A line of the password file for name and password: "name:pbkdf2-sha256:ITER:SALT:HASH".
[[nodiscard]] std::string board_hash_entry(const std::string &name, const std::string &password, int iterations);
// Loads the file; false with the reason (a line that is not an entry names itself).
[[nodiscard]] bool board_users_load(const std::string &path, std::string *err);
// Whether an Authorization header's Basic credentials match an entry.
[[nodiscard]] bool board_signed_in(const char *authorization);
void board_users_reset();

// ---- the server (board/http.cpp) -------------------------------------------------------

// Starts the HTTP server on board_cfg; *port gets the port bound. false with the reason.
[[nodiscard]] bool board_http_start(int *port, std::string *err);
void board_http_stop();
