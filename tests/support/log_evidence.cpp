// The false-pass monitor's evidence: qcsim's log lines taken apart and cut into passes,
// the decision screen read into claims, and every claim held against the replies that
// qcsim logged as sent (TX) for the pass's unit.
#include "tests/support/log_evidence.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

#include "tests/support/store_probe.h"

namespace {

// Judges what the station's screen claims by what the simulator's log proves. Log text flows from
// ev_tail_read through ev_parse_line into ev_split_feed, which cuts it into passes; ev_read_claim
// turns a screen dump into a claim, and ev_check compares that claim with the facts ev_gather
// draws from the pass. Lines must be fed in log order, because the splitter and ev_gather both
// carry state from one line to the next. A second path, ev_images_feed with ev_recorded_images and
// ev_check_images, compares stored firmware records with the images that units received.
constexpr int EV_BLOCKS = 512;  // blocks of a firmware image

// Accepts four hex digits, a slash and four hex digits, such as 12AB/0001. ev_parse_line uses this
// to tell the optional code from the name that follows it.
bool ev_is_code(const std::string &t) {
    if (t.size() != 9 || t[4] != '/') return false;
    for (size_t i = 0; i < t.size(); i++)
        if (i != 4 && !std::isxdigit((unsigned char)t[i])) return false;
    return true;
}

std::string ev_trim(const std::string &s) {
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Returns -1 for blank text and for anything but plain digits, so "12x" and "-5" both give -1.
// Since the expected counts are 1, 16 and 128, an unreadable table cell cannot match one of them.
long ev_number(const std::string &s) {
    std::string t = ev_trim(s);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::strtol(t.c_str(), nullptr, 10);
}

long ev_field_num(const EvLine &l, const char *key) { return ev_number(ev_field(l, key)); }

bool ev_text_at(const TmuxScreen &scr, int row, int col, const std::string &text) {
    return tmux_row_text(scr, row, col, (int)text.size()) == text;
}

// Repetitions of a passing row: 1 for a loopback port, 16 for USB, 128 pings per medium.
long ev_expected_count(const std::string &label) {
    if (label.rfind("USB", 0) == 0) return 16;
    if (label.rfind("LPT", 0) == 0 || label.rfind("COM", 0) == 0) return 1;
    return 128;
}

// The medium selector of a network row (UTP or UTP(100M): 1; BNC or UTP(10M): 2), 0 for
// a port row.
int ev_medium(const std::string &label) {
    if (label == "UTP" || label == "UTP(100M)") return 1;
    if (label == "BNC" || label == "UTP(10M)") return 2;
    return 0;
}

// What the log shows for one pass, per kind of reply the screen may rely on.
struct EvFacts {
    std::set<std::string> setmac_flag1;  // addresses the tester was asked to write
    // Filled from the unit's own address events, so ev_check can ask for both the tester's write
    // request and its effect on the unit.
    std::set<std::string> addresses;     // addresses the unit took
    bool dlrequest_ok = false;
    std::vector<bool> acked = std::vector<bool>(EV_BLOCKS, false);
    bool dl_complete = false;
    // Stays -1 until a completion event is seen; a later event replaces both the count and the
    // CRC.
    long dl_blocks = -1;
    std::string dl_crc;
    bool id_ok = false;
    std::string id_fw;
    std::map<long, long> ptstart_ok, ptblock_ok, printrcv_ok, status_ok, status_good;  // by wire port
    std::map<long, bool> lanmedia_ok;                                                  // by medium
    std::map<long, long> pings_ok;
};

// A reply finds its request by these four parts. A field missing from the line enters the key as
// blank, so request and reply must agree on which fields they carry.
std::string ev_key(const EvLine &l) {
    return l.device + " " + l.code + " " + ev_field(l, "seq") + " " + ev_field(l, "conn");
}

// Walks the pass once in log order, noting requests (RX) and counting replies (TX) with status 0.
// Requests alone set the state that decides what a later ping reply means: identification after
// download traffic, or a network test once a medium is selected.
EvFacts ev_gather(const EvPass &p) {
    EvFacts f;
    std::map<std::string, const EvLine *> rx;  // the latest request of each exchange
    std::set<std::string> id_pings;            // sequence numbers of identification pings
    bool id_open = true;                       // no test request yet since the download: a ping identifies
    long medium = 0;
    const std::string &u = p.unit;
    for (const EvLine &l : p.lines) {
        // Tester lines are kept beside the unit's because the MAC write and the print receive are
        // logged under the tester.
        const bool mine = !u.empty() && l.device == u, tester = l.device == "tester";
        if (!mine && !tester) continue;
        if (l.dir == "RX") {
            // The pointer refers into p.lines, which stays unchanged during the walk. A repeated
            // request with the same key replaces the earlier one.
            rx[ev_key(l)] = &l;
            if (tester && l.name == "setmac" && ev_field(l, "flag") == "1") f.setmac_flag1.insert(ev_field(l, "mac"));
            if (!mine) continue;
            // New download traffic voids an identification made before it, so the one that counts
            // must follow the last download request or block.
            if (l.name == "dlrequest" || l.name == "dlblock") {
                id_open = true;
                f.id_ok = false;
                id_pings.clear();
            } else if (l.name == "ptstart" || l.name == "ptblock" || l.name == "printstatus" || l.name == "lanmedia") {
                id_open = false;
            }
            // The medium is noted at the request, before it is confirmed; ev_check_rows counts its
            // pings only if lanmedia_ok holds it as well.
            if (l.name == "lanmedia") medium = ev_field_num(l, "medium");
            if (l.name == "ping" && id_open) id_pings.insert(ev_field(l, "seq"));
            continue;
        }
        if (mine && l.dir == "EVENT") {
            if (l.name == "address") {
                size_t at = l.text.find("EVENT address ");
                // The address is a bare word, not a key=value field, so it is cut from the text:
                // the marker is 14 characters long and the 12 digits follow it.
                if (at != std::string::npos) f.addresses.insert(l.text.substr(at + 14, 12));
            } else if (l.text.find("EVENT download complete ") != std::string::npos) {
                f.dl_complete = true;
                f.dl_blocks = ev_field_num(l, "blocks");
                f.dl_crc = ev_field(l, "crc32");
            }
            continue;
        }
        // A reply lost on the way (LOST) or refused is no evidence of anything, and neither
        // is one from another node (a TX line names its node only then): every reply the
        // station may count comes from the node it asked.
        if (!ev_sent(l) || ev_field(l, "status") != "0" || !ev_field(l, "from").empty()) continue;
        // The code below takes the port of ptstart and ptblock and the medium of lanmedia from the
        // request, so such a reply without a matching request counts for nothing.
        auto it = rx.find(ev_key(l));
        const EvLine *req = it == rx.end() ? nullptr : it->second;
        if (tester) {
            if (l.name == "printrcv") f.printrcv_ok[ev_field_num(l, "port")]++;
            continue;
        }
        if (l.name == "dlrequest") {
            f.dlrequest_ok = true;
        } else if (l.name == "dlblock") {
            long b = ev_field_num(l, "block");
            // The range check also rejects the -1 of a missing block field, which would index
            // outside the vector. A block acknowledged twice is still one block.
            if (b >= 0 && b < EV_BLOCKS) f.acked[(size_t)b] = true;
        } else if ((l.name == "ptstart" || l.name == "ptblock") && req) {
            (l.name == "ptstart" ? f.ptstart_ok : f.ptblock_ok)[ev_field_num(*req, "port")]++;
        } else if (l.name == "printstatus") {
            long port = ev_field_num(l, "port");
            f.status_ok[port]++;
            // status_good is the stricter count, needed for a USB row that shows OK; status_ok
            // also holds replies that report a printer problem.
            if (ev_field(l, "pstatus") == "0") f.status_good[port]++;
        } else if (l.name == "lanmedia" && req) {
            f.lanmedia_ok[ev_field_num(*req, "medium")] = true;
        } else if (l.name == "ping") {
            // The sequence number must belong to a ping received since the last download request
            // or block, so a late reply to an older ping does not identify the unit.
            if (id_open && id_pings.count(ev_field(l, "seq"))) {
                f.id_ok = true;
                f.id_fw = ev_field(l, "fw");
            } else if (!id_open && medium > 0) {
                f.pings_ok[medium]++;
            }
        }
    }
    return f;
}

long ev_count(const std::map<long, long> &m, long key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

// Each row's Receive count against the replies that could have been counted.
void ev_check_rows(const EvClaim &c, const EvFacts &f, const std::string &who, std::vector<std::string> *bad) {
    // Reports a row only when it shows more receives than the log can support. Fewer are accepted
    // here, since a reply that was sent need not have been counted by the station; ev_check
    // demands exact counts for a pass.
    for (size_t i = 0; i < c.rows.size(); i++) {
        const EvRow &r = c.rows[i];
        // The third row, i = 2, is looked up as wire port 3. The number has no meaning for a
        // network row, which goes by its medium.
        const long wire = (long)i + 1;  // port rows come first, in the tester's order
        const int medium = ev_medium(r.label);
        long evidence = 0;
        std::string what;
        if (medium > 0) {
            auto lm = f.lanmedia_ok.find(medium);
            const bool selected = lm != f.lanmedia_ok.end() && lm->second;
            evidence = selected ? ev_count(f.pings_ok, medium) : 0;
            what = selected ? "ping replies sent after medium " + std::to_string(medium) + " was selected"
                            : "medium " + std::to_string(medium) + " never confirmed, so no ping counts";
        } else if (r.label.rfind("USB", 0) == 0) {
            evidence = ev_count(r.state == "OK" ? f.status_good : f.status_ok, wire);
            what = r.state == "OK" ? "printer status replies with status 0" : "printer status replies";
        } else {
            // A loopback needs all three replies, so the scarcest sets the limit: one start, one
            // block and no receive reply prove 0 loopbacks.
            evidence =
                std::min({ev_count(f.ptstart_ok, wire), ev_count(f.ptblock_ok, wire), ev_count(f.printrcv_ok, wire)});
            what = "complete loopbacks (print start, data block and tester's receive replies)";
        }
        if (r.receive > evidence)
            bad->push_back(who + ": row " + r.label + " shows Receive " + std::to_string(r.receive) +
                           " but the log has " + std::to_string(evidence) + " " + what +
                           " for port/medium of that row");
    }
}

}  // namespace

// Takes a line such as "[stamp] unit1 TX 12AB/0001 ptblock seq=3 status=0 (note)" apart into
// device, direction, code, name and fields. On false, out holds an empty EvLine and nothing from
// the previous line.
bool ev_parse_line(const std::string &text, EvLine *out) {
    *out = EvLine{};
    if (text.empty() || text[0] != '[') return false;
    size_t close = text.find("] ");
    if (close == std::string::npos) return false;
    std::vector<std::string> tok;
    for (size_t p = close + 2; p < text.size();) {
        size_t sp = text.find(' ', p);
        if (sp == std::string::npos) sp = text.size();
        // Runs of spaces yield no empty tokens, so tok[i][0] below has a character to look at.
        if (sp > p) tok.push_back(text.substr(p, sp - p));
        p = sp + 1;
    }
    if (tok.size() < 2) return false;
    out->text = text;
    out->device = tok[0];
    out->dir = tok[1];
    size_t next = 2;
    // The code is optional; without one, this word is taken as the name, and ev_sent relies on the
    // code then being empty.
    if (tok.size() > next && ev_is_code(tok[next])) out->code = tok[next++];
    if (tok.size() > next) out->name = tok[next++];
    for (size_t i = next; i < tok.size(); i++) {
        if (tok[i][0] == '(') break;  // a note: words, not fields
        size_t eq = tok[i].find('=');
        // The first equals sign splits, so a value may contain more of them. Words without one, or
        // starting with one, are skipped here but remain in out->text.
        if (eq != std::string::npos && eq > 0) out->fields.emplace_back(tok[i].substr(0, eq), tok[i].substr(eq + 1));
    }
    return true;
}

// The first field of that name wins, and a missing field looks the same as an empty one.
std::string ev_field(const EvLine &l, const char *key) {
    for (const auto &kv : l.fields)
        if (kv.first == key) return kv.second;
    return "";
}

// A TX line without a code in third place does not count as a reply sent.
bool ev_sent(const EvLine &l) { return l.dir == "TX" && !l.code.empty(); }

// Appends the complete lines added since the last call. The offset and the unfinished last line
// live in EvTail, so each log needs its own, and the file may only grow. If it cannot be opened,
// nothing changes and the next call tries again.
void ev_tail_read(EvTail *t, std::vector<std::string> *lines) {
    int fd = open(t->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, t->offset)) > 0) {
        got.append(buf, (size_t)n);
        t->offset += n;
    }
    close(fd);
    // A line may arrive in pieces: "ab\ncd" delivers "ab" and keeps "cd", and a following "e\n"
    // then delivers "cde".
    t->partial += got;
    size_t start = 0, nl;
    while ((nl = t->partial.find('\n', start)) != std::string::npos) {
        lines->push_back(t->partial.substr(start, nl - start));
        start = nl + 1;
    }
    t->partial.erase(0, start);
}

// Starts a new pass at a tester ping that follows some other request. Pings repeated in a row stay
// in one pass, so a retry does not cut it in two.
void ev_split_feed(EvSplitter *s, const EvLine &l) {
    if (l.dir == "EVENT" && l.name == "attached") s->attached = l.device;
    // A detach of some other unit leaves the current one in place.
    if (l.dir == "EVENT" && l.name == "detached" && l.device == s->attached) s->attached.clear();
    const bool request = l.dir == "RX" || l.dir == "IGNORE";
    const bool tester_ping = l.dir == "RX" && l.device == "tester" && l.name == "ping";
    if (tester_ping && !s->last_was_tester_ping) {
        if (s->started) s->done.push_back(std::move(s->cur));
        s->cur = EvPass{};
        s->started = true;
    }
    // Replies and events leave the flag alone; otherwise the reply between two pings would make
    // the second look like a new pass.
    if (request) s->last_was_tester_ping = tester_ping;
    // Lines before the first tester ping belong to no pass, though an attach among them has
    // already been noted above.
    if (!s->started) return;
    s->cur.lines.push_back(l);
    // Units are attached only while a pass begins, so the last value is the pass's unit.
    s->cur.unit = s->attached;
}

// Nothing follows the last pass to close it, so this must be called after the final line. A second
// call adds nothing, because started is then false.
void ev_split_finish(EvSplitter *s) {
    if (s->started) s->done.push_back(std::move(s->cur));
    s->cur = EvPass{};
    s->started = false;
}

// Returns true only when the key line and exactly one banner are on the screen; otherwise outcome
// is left untouched and the caller can look at a later dump.
bool ev_screen_decision(const TmuxScreen &scr, EvOutcome *outcome) {
    if (!ev_text_at(scr, 24, 0, "SPACE:Continue         ESC:Exit") &&
        !ev_text_at(scr, 24, 0, "BARCODE:Continue       ESC:Exit"))
        return false;
    // Each banner is checked near its top and near its bottom, so one that is only partly drawn is
    // not taken for a decision.
    const bool ok = ev_text_at(scr, 16, 33, "OOO") && ev_text_at(scr, 23, 33, "OOO");
    const bool failure = ev_text_at(scr, 16, 18, "FFFFF   A    III  L     U   U  RRRR   EEEEE") &&
                         ev_text_at(scr, 22, 18, "F     A   A  III  LLLLL  UUU   R   R  EEEEE");
    // Equal values mean that neither banner is recognised or that both are, and neither case gives
    // an answer.
    if (ok == failure) return false;
    *outcome = ok ? EvOutcome::Pass : EvOutcome::Failure;
    return true;
}

// The key line is required too, so the message counts only once the station offers the next unit.
bool ev_screen_download_failed(const TmuxScreen &scr) {
    return ev_text_at(scr, 20, 20, "Download failed !!!") &&
           (ev_text_at(scr, 24, 0, "SPACE:Next Print Server") || ev_text_at(scr, 24, 0, "BARCODE:Next Print Server"));
}

bool ev_screen_download_completed(const TmuxScreen &scr) {
    return ev_text_at(scr, 20, 20, "Download Completed, Please wait...");
}

bool ev_screen_address_retry(const TmuxScreen &scr) {
    // The text has to match the screen character for character, including its spelling.
    return ev_text_at(scr, 10, 5, "Can't get current Print Server MAC Address !  Retring !");
}

// Reads the fixed places of the decision screen. After a failed download only the outcome, the
// download flag and the screen text are filled, as the result table is not read.
EvClaim ev_read_claim(const TmuxScreen &scr, EvOutcome outcome, bool download_seen) {
    EvClaim c;
    c.outcome = outcome;
    // The test runs only after a completed download, so its banner claims one too.
    c.download_completed = download_seen || outcome != EvOutcome::DownloadFailed;
    for (int r = 0; r < 25; r++) c.screen += tmux_row_text(scr, r) + "\n";
    if (outcome == EvOutcome::DownloadFailed) return c;
    std::string mac;
    // Six pairs with single spaces fill the 17 columns: "00 11 22 33 44 55" becomes
    // "001122334455". Anything but 12 digits or capitals A to F leaves c.mac empty, which ev_check
    // reports for a pass.
    for (char ch : tmux_row_text(scr, 3, 21, 17))
        if (ch != ' ') mac += ch;
    if (mac.size() == 12 && mac.find_first_not_of("0123456789ABCDEF") == std::string::npos) c.mac = mac;
    c.fw = ev_trim(tmux_row_text(scr, 4, 67, 13));
    // The dashes under the table end it, and row 24 stays out because it holds the key line.
    for (int row = 8; row < 24; row++) {
        if (tmux_row_text(scr, row, 5, 5) == "-----") break;
        EvRow r;
        r.label = ev_trim(tmux_row_text(scr, row, 5, 18));
        r.send = ev_number(tmux_row_text(scr, row, 23, 10));
        r.receive = ev_number(tmux_row_text(scr, row, 38, 10));
        r.error = ev_number(tmux_row_text(scr, row, 53, 10));
        r.state = ev_trim(tmux_row_text(scr, row, 68, 7));
        c.rows.push_back(r);
    }
    return c;
}

// Returns one message for each claim the log does not support; an empty list means that every
// check made for this outcome held. Checks do not stop at the first mismatch, so one wrong pass
// can give several messages.
std::vector<std::string> ev_check(const EvClaim &c, const EvPass &p, const EvExpect &x) {
    std::vector<std::string> bad;
    const EvFacts f = ev_gather(p);
    const std::string who = p.unit.empty() ? "(no unit attached)" : p.unit;
    if (c.download_completed) {
        if (!f.dlrequest_ok)
            bad.push_back(who + ": Download Completed, but no download request was accepted (TX status=0)");
        int missing = 0, first = -1;
        // The post-increment makes the first gap set first while the loop goes on counting: with
        // blocks 7 and 9 unacknowledged, missing is 2 and first is 7.
        for (int b = 0; b < EV_BLOCKS; b++)
            if (!f.acked[(size_t)b] && missing++ == 0) first = b;
        if (missing > 0)
            bad.push_back(who + ": Download Completed, but " + std::to_string(missing) +
                          " blocks have no acknowledgement sent (TX status=0), the first block " +
                          std::to_string(first));
        if (!f.dl_complete || f.dl_blocks != EV_BLOCKS)
            bad.push_back(who + ": Download Completed, but qcsim logged no \"EVENT download complete blocks=512\"");
        else if (f.dl_crc != x.image_crc32)
            bad.push_back(who + ": Download Completed, but the unit received an image with CRC-32 " + f.dl_crc +
                          ", not the file's " + x.image_crc32);
    }
    if (c.outcome == EvOutcome::Pass) {
        const std::string ok = who + ": OK banner for " + (c.mac.empty() ? "(no address shown)" : c.mac);
        // The address on the screen must appear both in a write request to the tester and in an
        // address event of this unit, so a write that never reached the unit is not enough.
        if (c.mac.empty() || !f.setmac_flag1.count(c.mac) || !f.addresses.count(c.mac))
            bad.push_back(ok + ", but the tester did not accept a MAC write of that address for the unit");
        if (!f.id_ok)
            bad.push_back(ok + ", but no identification reply was sent (TX) before the port and network tests");
        else if (f.id_fw != c.fw)
            bad.push_back(ok + ", but the screen shows F/W " + c.fw + " where the unit's reply said " + f.id_fw);
        bool network = false;
        for (const EvRow &r : c.rows) {
            // A UTP row, for example, must read 128 sent, 128 received, 0 errors and OK.
            const long want = ev_expected_count(r.label);
            network = network || ev_medium(r.label) > 0;
            if (r.state != "OK" || r.error != 0 || r.send != want || r.receive != want)
                bad.push_back(ok + ", but row " + r.label + " reads " + std::to_string(r.send) + "/" +
                              std::to_string(r.receive) + "/" + std::to_string(r.error) + " " + r.state);
        }
        if (!network) bad.push_back(ok + ", but the table has no network row");
    }
    // Failure screens are checked as well, since their rows also claim received replies.
    if (c.outcome != EvOutcome::DownloadFailed) ev_check_rows(c, f, who, &bad);
    return bad;
}

// Follows the current address of each unit and stamps it on an image at the moment the download
// completes; a later address change does not alter images already listed. It therefore needs the
// attach and address events that come before the download.
void ev_images_feed(EvImages *im, const EvLine &l) {
    if (l.dir != "EVENT") return;
    if (l.name == "attached") {
        im->node[l.device] = ev_field(l, "mac");
    } else if (l.name == "address") {
        size_t at = l.text.find("EVENT address ");
        if (at != std::string::npos) im->node[l.device] = l.text.substr(at + 14, 12);
    } else if (l.text.find("EVENT download complete ") != std::string::npos) {
        im->got.push_back(EvImage{l.device, im->node[l.device], ev_field(l, "sha256")});
    }
}

// Lists the stored passes that contain a successful firmware step, in store order, which
// ev_check_images relies on for pairing. On a store error out is left empty.
bool ev_recorded_images(const std::string &store, std::vector<EvRecordedImage> *out, std::string *err) {
    out->clear();
    const StoreView v = store_read(store);
    if (!v.error.empty()) {
        *err = v.error;
        return false;
    }
    static const char hex[] = "0123456789abcdef";
    for (const RecPass &p : v.passes) {
        bool done = false;
        std::string node;
        for (const RecStep &s : p.steps)
            if (s.kind == RecStepKind::Firmware && s.state == RecStepState::Done && s.result && *s.result == 0) {
                done = true;
                // When several firmware steps succeeded, the last one gives the address.
                node = store_mac(s.address);
            }
        if (!done) continue;
        EvRecordedImage r;
        r.who = "record " + std::to_string(p.run_id) + "/" + std::to_string(p.seq) + " (" + p.record_id + ")";
        r.node = node;
        // Without a stored hash the string stays empty, and ev_check_images reports that the
        // record names no image.
        if (p.fw_sha256)
            for (uint8_t b : *p.fw_sha256) {
                // The high half comes first and letters are in lower case, so byte 0xAF becomes
                // "af"; the result is later compared as text with the logged hash.
                r.sha256.push_back(hex[b >> 4]);
                r.sha256.push_back(hex[b & 15]);
            }
        out->push_back(r);
    }
    return true;
}

// Pairs each record with one download to the same node and compares the hashes. Two records for a
// node with a single download leave the second one reported. Downloads that no record claims are
// not reported.
std::vector<std::string> ev_check_images(const std::vector<EvRecordedImage> &recorded, const EvImages &im) {
    std::vector<std::string> bad;
    std::map<std::string, int> downloads, records;  // by node
    for (const EvImage &g : im.got) downloads[g.node]++;
    for (const EvRecordedImage &r : recorded) records[r.node]++;
    std::vector<bool> used(im.got.size(), false);
    // A record takes the first download to its node that no earlier record took: with one of
    // each that is the match by address; with more, the order in which they completed.
    for (const EvRecordedImage &r : recorded) {
        const std::string head = r.who + ": the record shows a completed firmware transfer to " + r.node;
        int found = -1;
        for (size_t i = 0; i < im.got.size() && found < 0; i++)
            if (!used[i] && im.got[i].node == r.node) found = (int)i;
        if (found < 0) {
            bad.push_back(head + ", but qcsim logged no complete download to that node for it (" +
                          std::to_string(downloads[r.node]) + " downloads, " + std::to_string(records[r.node]) +
                          " records)");
            continue;
        }
        // The download is used up even if its hash turns out wrong, so a later record cannot claim
        // it too.
        used[(size_t)found] = true;
        const EvImage &g = im.got[(size_t)found];
        if (r.sha256.empty()) bad.push_back(head + ", but names no image (no fw_sha256)");
        else if (g.sha256.empty())
            bad.push_back(head + ", but qcsim logged no SHA-256 of what " + g.unit + " received");
        else if (g.sha256 != r.sha256)
            bad.push_back(head + " of the image with SHA-256 " + r.sha256 + ", but " + g.unit +
                          " received one with SHA-256 " + g.sha256);
    }
    return bad;
}

// Computes the common reflected CRC-32 as eight capital hex digits, the form ev_check compares as
// text; "123456789" gives CBF43926.
std::string ev_crc32_hex(const std::string &bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // Subtracting the low bit from zero gives all ones or zero, so the polynomial is applied
        // only when the bit shifted out is 1.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    char out[9];
    std::snprintf(out, sizeof out, "%08X", crc ^ 0xFFFFFFFFu);
    return out;
}
