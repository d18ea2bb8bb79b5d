// Evidence for what the station claims on its screen, from qcsim's log: the log read as
// it grows and cut into the station's passes, the claims read off the decision screen, and
// each claim (a banner, a row's counts, "Download Completed") checked against the replies
// qcsim actually sent for that pass's unit.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/tmux_harness.h"

// One log line taken apart: "[  12.345] unit1 TX 0800/0002 ping seq=7 conn=0000 status=0 ...".
struct EvLine {
    std::string text;    // the whole line
    std::string device;  // "tester", "unit3", "fixture", "control"
    std::string dir;     // RX TX LOST NOREPLY EVENT IGNORE COMMAND ...
    std::string code;    // "0800/0002" on request and reply lines; empty on a lost request
    std::string name;    // the request's name (ping, dlblock, ...) or the word after EVENT
    std::vector<std::pair<std::string, std::string>> fields;  // every key=value piece, in order
};

// false for a line that is not "[time] DEVICE DIR ...".
[[nodiscard]] bool ev_parse_line(const std::string &text, EvLine *out);
// The value of the first key=value piece with that key; "" without one.
std::string ev_field(const EvLine &l, const char *key);
// A reply that qcsim put on the wire (TX, not LOST) from the device's own node.
bool ev_sent(const EvLine &l);

// The log file as it grows: each read takes the whole lines written since the last one.
struct EvTail {
    std::string path;
    long offset = 0;
    std::string partial;  // the start of a line still being written
};
void ev_tail_read(EvTail *t, std::vector<std::string> *lines);

// One pass of the station's production loop as the log shows it. A pass begins where the
// station asks the tester for the current unit's address (tester pings with nothing else
// between them: the retries of one pass) and ends where the next pass asks again.
struct EvPass {
    std::string unit;  // the unit attached during the pass, "" for none
    std::vector<EvLine> lines;
};
struct EvSplitter {
    std::vector<EvPass> done;  // passes whose end has been seen, in order
    EvPass cur;
    bool started = false;  // the first pass has begun
    bool last_was_tester_ping = false;
    std::string attached;  // the unit qcsim has on the fixture now
};
void ev_split_feed(EvSplitter *s, const EvLine &l);
// Ends the pass in progress (once the log is complete).
void ev_split_finish(EvSplitter *s);

// What the screen shows at the end of a pass.
enum class EvOutcome { Pass, Failure, DownloadFailed };
struct EvRow {
    std::string label;                         // "LPT", "COM2", "USB", "UTP(100M)", ...
    long send = -1, receive = -1, error = -1;  // -1: the field is blank
    std::string state;                         // "OK", "Failure", "Testing" or ""
};
struct EvClaim {
    EvOutcome outcome = EvOutcome::Failure;
    bool download_completed = false;  // "Download Completed" shown, or implied by the test
    std::string mac;                  // row 3 as 12 hex digits, "" when not shown
    std::string fw;                   // the firmware version shown on row 4
    std::vector<EvRow> rows;          // the item rows from row 8
    std::string screen;               // the 25 rows, for messages
};

// Screens of the production loop: the decision after a test (a banner and the key line,
// outcome Pass or Failure), and the prompt after a failed download.
[[nodiscard]] bool ev_screen_decision(const TmuxScreen &scr, EvOutcome *outcome);
bool ev_screen_download_failed(const TmuxScreen &scr);
bool ev_screen_download_completed(const TmuxScreen &scr);
bool ev_screen_address_retry(const TmuxScreen &scr);
// The claim of a pass from its last screen (the decision, or the failed-download prompt).
EvClaim ev_read_claim(const TmuxScreen &scr, EvOutcome outcome, bool download_seen);

// What the evidence must show beyond the log's own replies: the CRC-32 (as qcsim prints
// it, 8 upper-case hex digits) of the image the station sends.
struct EvExpect {
    std::string image_crc32;
};
// The claims of the pass that lack their evidence in the log, one text each; empty when
// every claim has it.
std::vector<std::string> ev_check(const EvClaim &c, const EvPass &p, const EvExpect &x);

// The images the units received whole, from qcsim's "EVENT download complete ... sha256=",
// each with the node the unit had then (its "attached mac=", then each "EVENT address").
struct EvImage {
    std::string unit, node, sha256;
};
struct EvImages {
    std::map<std::string, std::string> node;  // each unit's address now
    std::vector<EvImage> got;                 // in the order the downloads completed
};
void ev_images_feed(EvImages *im, const EvLine &l);
// A pass whose record shows a completed firmware transfer: the unit's node the transfer
// went to and the SHA-256 the record names ("" when it names none).
struct EvRecordedImage {
    std::string who;  // "record R/S (ID)" for messages
    std::string node, sha256;
};
// The passes of the store at that path whose firmware step ended done with result 0.
// false with the reason in *err when the store cannot be read.
[[nodiscard]] bool ev_recorded_images(const std::string &store, std::vector<EvRecordedImage> *out, std::string *err);
// Each recorded transfer held against the image qcsim received for it: matched by the
// unit's node when one download and one record name it, otherwise by order among the
// downloads and records of that node. A hash that differs, or no image at all, is a problem.
std::vector<std::string> ev_check_images(const std::vector<EvRecordedImage> &recorded, const EvImages &im);

// CRC-32 of zip and gzip, for comparing an image file with qcsim's "crc32=".
std::string ev_crc32_hex(const std::string &bytes);
