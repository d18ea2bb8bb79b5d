// The scenario file: an INI-like text of [tester], [device] and [unit] blocks with
// "key = value" lines, and the fault descriptions "KIND key=value ...". Every error
// names the file and the line.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "netpipe/ethframe.h"
#include "sim/sim.h"

namespace {

// The fault kinds, with the range their value= takes; the ones that bend a reply's
// lengths or bytes cannot do without one.
struct ScFaultKind {
    // The default range takes both signed and unsigned 16-bit values, so a kind that sets no range
    // can be given -1 as well as 65535.
    const char *name;
    SimFaultKind kind;
    int value_lo = -32768, value_hi = 65535;
    bool needs_value = false;
};
constexpr ScFaultKind SC_FAULTS[] = {
    {"silent", SimFaultKind::Silent},
    {"noreply", SimFaultKind::NoReply},
    {"status", SimFaultKind::Status},
    {"othernode", SimFaultKind::OtherNode},
    {"late-duplicate", SimFaultKind::LateDuplicate},
    {"stray", SimFaultKind::Stray},
    {"wrong-block", SimFaultKind::WrongBlock},
    {"loopback-corrupt", SimFaultKind::LoopbackCorrupt},
    {"wrong-port", SimFaultKind::WrongPort},
    {"printer-status", SimFaultKind::PrinterStatus},
    {"wrong-name", SimFaultKind::WrongName},
    {"wrong-model", SimFaultKind::WrongModel},
    {"server-status", SimFaultKind::ServerStatus},
    {"ping-miss-after-media", SimFaultKind::PingMissAfterMedia},
    {"ipx-length", SimFaultKind::IpxLength, 0, 65535, true},
    {"cut", SimFaultKind::Cut, 0, (int)SimMsg::MAX, true},
    {"pad", SimFaultKind::Pad, 1, ETH_MAX_FRAME, true},
    {"fill", SimFaultKind::Fill, 0, 255, true},
    {"impostor", SimFaultKind::Impostor, 0, 65535},
    {"stale-copy", SimFaultKind::StaleCopy},
    {"seq-after-media", SimFaultKind::SeqAfterMedia, 0, 65535, true},
};

std::string sc_trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && isspace((unsigned char)s[a])) a++;
    while (b > a && isspace((unsigned char)s[b - 1])) b--;
    return s.substr(a, b - a);
}

// Base 0 lets values be written in hex, and makes a leading zero octal: "0x10" is 16 and "010" is
// 8. Anything left after the number refuses the value, and *out is written on success alone.
bool sc_int(const std::string &s, long lo, long hi, int *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 0);
    if (*end != '\0' || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

bool sc_num(const std::string &s, double lo, double hi, double *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    // Written as a negated test so that "nan", which strtod accepts, is refused: it compares false
    // with both limits.
    if (*end != '\0' || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

// Seconds (up to an hour) as whole milliseconds.
bool sc_seconds(const std::string &s, int *ms) {
    // Adding a half rounds to the nearest millisecond: "1.2346" becomes 1235. The limit of 3600
    // seconds keeps the result well inside an int.
    double x = 0;
    if (!sc_num(s, 0, 3600, &x)) return false;  // a refused value changes nothing
    *ms = (int)(x * 1000 + 0.5);
    return true;
}

// 0 or 1.
bool sc_flag(const std::string &s, bool *out) {
    int n = 0;
    if (!sc_int(s, 0, 1, &n)) return false;  // a refused value changes nothing
    *out = n == 1;
    return true;
}

// Twelve hex digits, optionally in pairs separated by '-' or ':'.
bool sc_mac(const std::string &s, uint8_t out[6]) {
    // Separators are dropped wherever they stand, so "00-FF-12-34-56-78" and "00FF12345678" reach
    // the hex parser as the same text; their grouping is not checked.
    std::string digits;
    for (char c : s)
        if (c != '-' && c != ':') digits += c;
    return cfg_parse_hex(digits.c_str(), out, 6);
}

// Text with \xHH and \\ escapes, so a name can carry bytes such as a trailing 0x01.
bool sc_text(const std::string &s, size_t max, std::string *out) {
    // Decoded into a local string, so a refused text leaves *out as it was. Callers pass values
    // already trimmed or split at blanks, so a blank at the end of a name, or anywhere in a
    // fault's name, has to be written \x20.
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            r += '\\';
            i++;
        } else if (s[i] == '\\' && i + 3 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
            uint8_t b;
            // Both digits must be present, which the bound on i + 3 has ensured. Skipping 3 here
            // and 1 in the loop passes over the whole escape.
            if (!cfg_parse_hex(s.substr(i + 2, 2).c_str(), &b, 1)) return false;
            r += (char)b;
            i += 3;
        } else if (s[i] == '\\') {
            // Any other backslash is an error, including a single one at the end, so a mistyped
            // escape is not taken as plain text.
            return false;
        } else {
            r += s[i];
        }
    }
    // The limit counts decoded bytes, not typed characters: "A\x01" counts as 2.
    if (r.size() > max) return false;
    *out = r;
    return true;
}

// "M.mm" with an optional letter: 2.20a gives the wire bytes 00 'a' 20 2.
bool sc_version(const std::string &s, uint8_t out[4]) {
    // The digit loops stop once a number passes 255, so a long run of digits cannot overflow the
    // int; the check after them then refuses it. The minor part is a plain number, not a fraction,
    // so "2.5" means the same as "2.05".
    int major = 0, minor = 0;
    size_t i = 0;
    if (i >= s.size() || !isdigit((unsigned char)s[i])) return false;
    while (i < s.size() && isdigit((unsigned char)s[i]) && major <= 255) major = major * 10 + (s[i++] - '0');
    if (i >= s.size() || s[i] != '.') return false;
    i++;
    size_t m0 = i;
    while (i < s.size() && isdigit((unsigned char)s[i]) && minor <= 255) minor = minor * 10 + (s[i++] - '0');
    if (i == m0 || major > 255 || minor > 255) return false;
    uint8_t letter = 0;
    if (i < s.size()) {
        // One letter may follow the minor number, and it must end the text: "2.20a" passes,
        // "2.20ab" does not.
        if (i + 1 != s.size() || !isalpha((unsigned char)s[i])) return false;
        letter = (uint8_t)s[i];
    }
    // Reached when the whole text has proved valid, so a refused version leaves the old four bytes
    // in place.
    out[0] = 0;
    out[SIM_VER_LETTER] = letter;
    out[SIM_VER_MINOR] = (uint8_t)minor;
    out[SIM_VER_MAJOR] = (uint8_t)major;
    return true;
}

std::string sc_version_text(const uint8_t v[4]) {
    char buf[16];
    const uint8_t letter = v[SIM_VER_LETTER];
    // The minor number is padded to two digits, so 2 and 5 print as "2.05". A missing letter is
    // printed as a blank and then removed, because a zero byte there would end the text in the
    // buffer.
    snprintf(buf, sizeof buf, "%d.%02d%c", v[SIM_VER_MAJOR], v[SIM_VER_MINOR], letter ? letter : ' ');
    std::string s = buf;
    if (!letter) s.pop_back();
    return s;
}

// The backslash is escaped too, as \x5C, so the printed text can be given to sc_text again and
// yields the same bytes.
std::string sc_printable(const std::string &s) {
    std::string r;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            r += (char)c;
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02X", c);
            r += b;
        }
    }
    return r;
}

void sc_default_tester(SimDevice *d, int n) {
    *d = SimDevice{};
    d->role = SimRole::Tester;
    // The first tester has no number in its tag; later ones become "tester2", "tester3" and so on.
    d->tag = n == 1 ? "tester" : "tester" + std::to_string(n);
    // The number in the last byte gives each tester its own node, and the byte before it keeps
    // testers apart from the default devices, which have 01 there. Past 255 the byte wraps, and
    // sc_finish then reports the repeated node.
    const uint8_t node[6] = {0x02, 0x51, 0x43, 0x97, 0x00, (uint8_t)n};
    memcpy(d->node, node, 6);
    d->name = "RIRIDU970";
    d->name_auto = false;
    d->model = "QC-TESTER";
    d->hw = "T1";
    sc_version("2.20a", d->fw);
    sc_version("1.00", d->rom);
    d->fast = true;
    d->ports = "PPU";
}

// Resets the whole device first, so anything the caller wants to keep, such as its line number,
// has to be set afterwards.
void sc_default_device(SimDevice *d, int n) {
    *d = SimDevice{};
    d->role = SimRole::Device;
    d->tag = "device" + std::to_string(n);
    const uint8_t node[6] = {0x02, 0x51, 0x43, 0x97, 0x01, (uint8_t)n};
    memcpy(d->node, node, 6);
    d->name = "PS-OTHER";
    d->name_auto = false;
    sc_version("2.00", d->fw);
    sc_version("1.00", d->rom);
}

void sc_default_unit(SimDevice *d, int n) {
    *d = SimDevice{};
    // No node is set here: a unit in a scenario file must name its own, and sc_finish refuses one
    // that does not.
    d->role = SimRole::Unit;
    d->tag = "unit" + std::to_string(n);
    sc_version("1.00", d->rom);
    sc_version("1.34", d->fw);
}

// The result is always false, so a caller can report an error and return in one statement.
bool sc_fail(std::string *err, const char *name, int line, const std::string &msg) {
    *err = std::string(name) + ":" + std::to_string(line) + ": " + msg;
    return false;
}

// The name must match exactly, case included; null means there is no such kind.
const ScFaultKind *sc_fault_kind(const std::string &name) {
    for (const ScFaultKind &k : SC_FAULTS)
        if (name == k.name) return &k;
    return nullptr;
}

// ---- fault options ------------------------------------------------------------------

struct ScFaultOption {
    // The kind is handed to every option, but the value range is the one thing taken from it.
    const char *key;
    bool (*apply)(SimFault *f, const std::string &v, const ScFaultKind &k);
};
// The name and model options both write f->text, so if a fault has both, the later one stays.
// Which of them suits the kind is not checked. The lower limit of 1 for times keeps a file from
// creating a fault that is already used up.
constexpr ScFaultOption SC_FAULT_OPTIONS[] = {
    {"request", [](SimFault *f, const std::string &v, const ScFaultKind &) { return sim_req_by_name(v, &f->request); }},
    {"block", [](SimFault *f, const std::string &v, const ScFaultKind &) { return sc_int(v, 0, 65535, &f->block); }},
    {"port", [](SimFault *f, const std::string &v, const ScFaultKind &) { return sc_int(v, 0, 65535, &f->port); }},
    {"value",
     [](SimFault *f, const std::string &v, const ScFaultKind &k) {
         // Set before the number is checked; a bad number makes sim_parse_fault drop the whole
         // fault, so the flag does not outlive the failure.
         f->value_given = true;
         return sc_int(v, k.value_lo, k.value_hi, &f->value);
     }},
    {"offset", [](SimFault *f, const std::string &v, const ScFaultKind &) { return sc_int(v, 0, 511, &f->offset); }},
    {"times", [](SimFault *f, const std::string &v, const ScFaultKind &) { return sc_int(v, 1, 1000000, &f->times); }},
    {"delay_ms",
     [](SimFault *f, const std::string &v, const ScFaultKind &) { return sc_int(v, 0, 600000, &f->delay_ms); }},
    {"pings", [](SimFault *f, const std::string &v, const ScFaultKind &) { return sc_int(v, 1, 1000000, &f->pings); }},
    {"medium", [](SimFault *f, const std::string &v, const ScFaultKind &) { return sc_int(v, 0, 65535, &f->medium); }},
    {"node",
     [](SimFault *f, const std::string &v, const ScFaultKind &) {
         // Records whether an address was read, which no value of the six bytes could show, since
         // all zeros can be typed too.
         f->node_given = sc_mac(v, f->node);
         return f->node_given;
     }},
    {"name", [](SimFault *f, const std::string &v, const ScFaultKind &) { return sc_text(v, 15, &f->text); }},
    {"model", [](SimFault *f, const std::string &v, const ScFaultKind &) { return sc_text(v, 31, &f->text); }},
};

// One "key=value" of a fault.
bool sc_fault_option(SimFault *f, const std::string &word, const ScFaultKind &kind, std::string *err) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) {
        *err = "fault option \"" + word + "\" is not key=value";
        return false;
    }
    // Split at the first "=", so the value may contain more of them. A repeated option overwrites
    // the earlier one.
    const std::string k = word.substr(0, eq), v = word.substr(eq + 1);
    for (const ScFaultOption &o : SC_FAULT_OPTIONS) {
        if (k != o.key) continue;
        if (o.apply(f, v, kind)) return true;
        *err = "bad value in fault option \"" + word + "\"";
        return false;
    }
    *err = "unknown fault option \"" + k + "\"";
    return false;
}

// ---- device keys --------------------------------------------------------------------

// A loss rate: "0.05" or "5%".
bool sc_rate(const std::string &v, double *out) {
    // "5%" is read as 5 in the range 0 to 100 and stored as 0.05. A bare "5" is above 1 and
    // refused, and so is "5 %", because the blank is left over after the number.
    std::string t = v;
    double scale = 1, x = 0;
    if (!t.empty() && t.back() == '%') {
        t.pop_back();
        scale = 100;
    }
    if (!sc_num(t, 0, scale, &x)) return false;  // a refused value changes nothing
    *out = x / scale;
    return true;
}

// "ping,dlblock": the set of requests; empty for all of them.
bool sc_requests(const std::string &v, uint32_t *out) {
    // Collected in a local set, so one unknown name refuses the list and leaves *out alone.
    uint32_t set = 0;
    size_t pos = 0;
    while (pos <= v.size()) {
        size_t comma = v.find(',', pos);
        // The last name has no comma after it; treating the end of the text as one moves pos past
        // the end and stops the loop. An empty text goes round once and gives the set 0.
        if (comma == std::string::npos) comma = v.size();
        const std::string name = sc_trim(v.substr(pos, comma - pos));
        SimReq r;
        // Empty names are skipped, so "ping,,dlblock" and a comma at the end are accepted.
        if (!name.empty() && !sim_req_by_name(name, &r)) return false;
        if (!name.empty()) set |= sim_req_bit(r);
        pos = comma + 1;
    }
    *out = set;
    return true;
}

std::string sc_requests_text(uint32_t set) {
    std::string t;
    // Names come out in the order of the enum, not in the order they were typed. The loop includes
    // Unknown, so that value must stay the last in SimReq for every request to be listed.
    for (int i = 0; i <= (int)SimReq::Unknown; i++)
        if (set & sim_req_bit((SimReq)i)) t += (t.empty() ? "" : ",") + std::string(sim_req_name((SimReq)i));
    return t;
}

// Type letters of the port records, one word each, or "none".
bool sc_ports(SimDevice *d, const std::string &v, std::string *err) {
    if (v == "none") {
        d->ports.clear();
        return true;
    }
    std::string letters;
    bool ok = true;
    for (const std::string &w : sim_words(v)) {
        // Each port is a word of its own: "P P U" gives three ports, while "PPU" is refused. err
        // stays empty here, so sim_apply_key supplies the general message. Letters are not limited
        // to P, S and U.
        if (w.size() > 1) {
            ok = false;
            break;
        }
        letters += w;
    }
    // The bound keeps the list within the port records of the device info reply, which
    // rep_port_names fills one by one.
    if (ok && letters.size() > SIM_PORTS) {
        *err = "at most 4 ports in \"ports\"";
        return false;
    }
    d->ports = letters;
    return ok;
}

// The scenario keys of a device: false with err empty for a value that does not fit.
using ScKeyFn = bool (*)(SimDevice *d, const std::string &v, std::string *err);
struct ScKey {
    const char *key;
    ScKeyFn apply;
};
constexpr ScKeyFn SC_NODE = [](SimDevice *d, const std::string &v, std::string *) {
    const bool ok = sc_mac(v, d->node) && !(d->node[0] & 1);
    memcpy(d->name_mac, d->node, 6);
    return ok;
};
constexpr ScKey SC_KEYS[] = {
    {"mac", SC_NODE},
    {"node", SC_NODE},
    {"address", SC_NODE},
    {"label", [](SimDevice *d, const std::string &v, std::string *) { return sc_mac(v, d->label); }},
    {"model", [](SimDevice *d, const std::string &v, std::string *) { return sc_text(v, 31, &d->model); }},
    {"hw", [](SimDevice *d, const std::string &v, std::string *) { return sc_text(v, 4, &d->hw); }},
    {"rom", [](SimDevice *d, const std::string &v, std::string *) { return sc_version(v, d->rom); }},
    {"fw", [](SimDevice *d, const std::string &v, std::string *) { return sc_version(v, d->fw); }},
    {"name",
     [](SimDevice *d, const std::string &v, std::string *) {
         d->name_auto = v == "auto";
         return d->name_auto || sc_text(v, 15, &d->name);
     }},
    {"location", [](SimDevice *d, const std::string &v, std::string *) { return sc_text(v, 48, &d->location); }},
    {"status", [](SimDevice *d, const std::string &v, std::string *) { return sc_int(v, 0, 1, &d->status_bit); }},
    {"bnc", [](SimDevice *d, const std::string &v, std::string *) { return sc_flag(v, &d->bnc); }},
    {"fast", [](SimDevice *d, const std::string &v, std::string *) { return sc_flag(v, &d->fast); }},
    {"ports", sc_ports},
    {"numofport",
     [](SimDevice *d, const std::string &v, std::string *) { return sc_int(v, -32768, 32767, &d->numofport); }},
    {"loss", [](SimDevice *d, const std::string &v, std::string *) { return sc_rate(v, &d->loss); }},
    {"reply_loss", [](SimDevice *d, const std::string &v, std::string *) { return sc_rate(v, &d->reply_loss); }},
    {"loss_requests",
     [](SimDevice *d, const std::string &v, std::string *) { return sc_requests(v, &d->loss_requests); }},
    {"delay_ms", [](SimDevice *d, const std::string &v, std::string *) { return sc_int(v, 0, 600000, &d->delay_ms); }},
    {"settle", [](SimDevice *d, const std::string &v, std::string *) { return sc_seconds(v, &d->settle_ms); }},
    {"reset", [](SimDevice *d, const std::string &v, std::string *) { return sc_seconds(v, &d->reset_ms); }},
    {"reboot", [](SimDevice *d, const std::string &v, std::string *) { return sc_seconds(v, &d->reboot_ms); }},
    {"seq_reply",
     [](SimDevice *d, const std::string &v, std::string *) {
         if (v == "echo" || v == "swap") {
             d->seq_reply = v == "echo" ? -1 : -2;
             return true;
         }
         return sc_int(v, 0, 65535, &d->seq_reply);
     }},
    {"fault",
     [](SimDevice *d, const std::string &v, std::string *err) {
         SimFault f;
         if (!sim_parse_fault(v, &f, err)) return false;
         d->faults.push_back(f);
         return true;
     }},
};

// Has to list the same keys that SC_KEYS maps to SC_NODE. A further spelling added there alone
// would set the node, yet sc_finish would still report the unit as having no address.
bool sc_is_node_key(const std::string &key) { return key == "mac" || key == "node" || key == "address"; }

// ---- the scenario file --------------------------------------------------------------

struct ScParse {
    SimScenario sc;
    // Points into one of the vectors of sc, so adding a block of the same sort may leave it
    // dangling; sc_block sets it again right after each addition. Null until the first block
    // header.
    SimDevice *cur = nullptr;                  // the block being read
    // One entry for each element of sc.units, in the same order; sc_block adds to all three
    // together.
    std::vector<bool> mac_given, label_given;  // by unit
    const char *name;
    int line = 0;
    std::string *err;
};

// A '#' starts a comment only at the start of a line or after a blank, so a value may
// still hold one.
std::string sc_strip_comment(std::string line) {
    // From "name = A#1 # first" the loop leaves "name = A#1", since the first '#' follows a letter
    // and the second a blank. Trimming afterwards also removes the carriage return of a file with
    // CRLF line ends.
    for (size_t i = 0; i < line.size(); i++)
        if (line[i] == '#' && (i == 0 || isspace((unsigned char)line[i - 1]))) {
            line.resize(i);
            break;
        }
    return sc_trim(line);
}

bool sc_block(ScParse *p, const std::string &line) {
    // The caller passes a line that starts with "[", so once this test holds there are at least
    // two characters and the lengths below cannot wrap. Blanks inside the brackets are allowed.
    if (line.back() != ']') return sc_fail(p->err, p->name, p->line, "block header without \"]\"");
    const std::string block = sc_trim(line.substr(1, line.size() - 2));
    SimScenario &sc = p->sc;
    if (block == "tester") {
        sc.testers.emplace_back();
        // The size is taken after the addition, so numbering starts at 1.
        sc_default_tester(&sc.testers.back(), (int)sc.testers.size());
        p->cur = &sc.testers.back();
    } else if (block == "device") {
        sc.devices.emplace_back();
        sc_default_device(&sc.devices.back(), (int)sc.devices.size());
        p->cur = &sc.devices.back();
    } else if (block == "unit") {
        sc.units.emplace_back();
        sc_default_unit(&sc.units.back(), (int)sc.units.size());
        p->cur = &sc.units.back();
        p->mac_given.push_back(false);
        p->label_given.push_back(false);
    } else {
        return sc_fail(p->err, p->name, p->line, "unknown block [" + block + "]");
    }
    // Must follow the defaults, which reset the device. sc_finish uses it to point at the block
    // header when an error shows up at the end of the file.
    p->cur->line = p->line;
    return true;
}

bool sc_key_line(ScParse *p, const std::string &line) {
    // Splitting at the first "=" leaves the rest whole, so "fault = cut value=20" has the value
    // "cut value=20".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return sc_fail(p->err, p->name, p->line, "expected \"key = value\"");
    const std::string key = sc_trim(line.substr(0, eq)), value = sc_trim(line.substr(eq + 1));
    if (key.empty()) return sc_fail(p->err, p->name, p->line, "missing key before \"=\"");
    // cur never goes back to null, so the seed has to come before the first block; after one,
    // "seed" is an unknown device key.
    if (!p->cur) {
        if (key != "seed") return sc_fail(p->err, p->name, p->line, "\"" + key + "\" outside a block");
        int seed = 0;
        if (!sc_int(value, 0, 0x7FFFFFFF, &seed))
            return sc_fail(p->err, p->name, p->line, "bad value \"" + value + "\" for \"seed\"");
        p->sc.seed = (uint32_t)seed;
        return true;
    }
    std::string e;
    if (!sim_apply_key(p->cur, key, value, &e)) return sc_fail(p->err, p->name, p->line, e);
    // The unit being read is the last one added, so back() is its entry. The flags are set after
    // the value was accepted.
    if (p->cur->role == SimRole::Unit) {
        if (sc_is_node_key(key)) p->mac_given.back() = true;
        if (key == "label") p->label_given.back() = true;
    }
    return true;
}

// The checks that need the whole file: every unit has an address, no two devices share
// a node (they would answer for each other).
bool sc_finish(ScParse *p) {
    SimScenario &sc = p->sc;
    if (sc.testers.empty()) {
        // A file without a [tester] block gets the standard one, added before the node check so
        // that its address counts there too.
        sc.testers.emplace_back();
        sc_default_tester(&sc.testers.back(), 1);
    }
    for (size_t i = 0; i < sc.units.size(); i++) {
        if (!p->mac_given[i]) return sc_fail(p->err, p->name, sc.units[i].line, "[unit] needs a \"mac\"");
        // A unit without a label of its own carries its node on it. This waits until the end
        // because "mac" may come after other keys of the block.
        if (!p->label_given[i]) memcpy(sc.units[i].label, sc.units[i].node, 6);
    }
    // The pointers stay good because no block is added to the three vectors from here on.
    std::vector<const SimDevice *> all;
    for (const auto &d : sc.testers) all.push_back(&d);
    for (const auto &d : sc.devices) all.push_back(&d);
    for (const auto &d : sc.units) all.push_back(&d);
    for (size_t i = 0; i < all.size(); i++)
        for (size_t j = 0; j < i; j++) {
            // Two units may share a node; any other pair may not. The line blamed is that of the
            // later entry in the order testers, devices, units, which need not be the later one in
            // the file. A tester added by default is first in that order, so its missing line
            // number is never shown.
            const bool unit_pair = all[i]->role == SimRole::Unit && all[j]->role == SimRole::Unit;
            if (!unit_pair && memcmp(all[i]->node, all[j]->node, 6) == 0)
                return sc_fail(p->err, p->name, all[i]->line, all[i]->tag + " has the node of " + all[j]->tag);
        }
    return true;
}

// ---- description --------------------------------------------------------------------

void sc_describe_fault(const SimFault &f, FILE *out) {
    // Limits that were not given hold a negative value and are left out, and a missing times means
    // the fault never runs out. Offset and pings are printed for the one kind each belongs to,
    // given or not, so the value in force can be seen.
    fprintf(out, " fault=%s", sim_fault_name(f.kind));
    if (f.request != SimReq::None) fprintf(out, ",request=%s", sim_req_name(f.request));
    if (f.block >= 0) fprintf(out, ",block=%d", f.block);
    if (f.port >= 0) fprintf(out, ",port=%d", f.port);
    if (f.value_given) fprintf(out, ",value=%d", f.value);
    if (f.kind == SimFaultKind::LoopbackCorrupt) fprintf(out, ",offset=%d", f.offset);
    if (f.times >= 0) fprintf(out, ",times=%d", f.times);
    if (f.delay_ms >= 0) fprintf(out, ",delay_ms=%d", f.delay_ms);
    if (f.kind == SimFaultKind::PingMissAfterMedia) fprintf(out, ",pings=%d", f.pings);
    if (f.medium >= 0) fprintf(out, ",medium=%d", f.medium);
    if (f.node_given) {
        // Twelve hex digits and the final zero.
        char node[13];
        sim_hex(f.node, 6, node);
        fprintf(out, ",node=%s", node);
    }
    // Text from either the name or the model option appears as "text", which is not an option that
    // sim_parse_fault reads.
    if (!f.text.empty()) fprintf(out, ",text=%s", sc_printable(f.text).c_str());
}

void sc_describe_device(const SimDevice &d, FILE *out) {
    char node[13], label[13];
    sim_hex(d.node, 6, node);
    sim_hex(d.label, 6, label);
    const std::string ports = d.ports.empty() ? "none" : sc_printable(d.ports);
    fprintf(out, "%s node=%s", d.tag.c_str(), node);
    if (d.role == SimRole::Unit) fprintf(out, " label=%s", label);
    fprintf(out, " name=%s model=%s hw=%s rom=%s fw=%s status=%d", d.name_auto ? "auto" : sc_printable(d.name).c_str(),
            sc_printable(d.model).c_str(), sc_printable(d.hw).c_str(), sc_version_text(d.rom).c_str(),
            sc_version_text(d.fw).c_str(), d.status_bit);
    if (d.role != SimRole::Unit) fprintf(out, " bnc=%d fast=%d", d.bnc, d.fast);
    fprintf(out, " ports=%s numofport=%d loss=%g delay_ms=%d", ports.c_str(),
            d.numofport < 0 ? (int)d.ports.size() : d.numofport, d.loss, d.delay_ms);
    if (d.reply_loss > 0) fprintf(out, " reply_loss=%g", d.reply_loss);
    if (d.loss_requests) fprintf(out, " loss_requests=%s", sc_requests_text(d.loss_requests).c_str());
    if (d.seq_reply == -2) fprintf(out, " seq_reply=swap");
    else if (d.seq_reply >= 0) fprintf(out, " seq_reply=%d", d.seq_reply);
    if (d.role == SimRole::Unit)
        fprintf(out, " settle=%g reset=%g reboot=%g", d.settle_ms / 1000.0, d.reset_ms / 1000.0, d.reboot_ms / 1000.0);
    for (const auto &f : d.faults) sc_describe_fault(f, out);
    fprintf(out, "\n");
}

}  // namespace

std::vector<std::string> sim_words(const std::string &line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace((unsigned char)line[i])) i++;
        // Blanks at the end of the line leave i equal to a, so no empty word is added. There is no
        // quoting: a blank always ends a word.
        const size_t a = i;
        while (i < line.size() && !isspace((unsigned char)line[i])) i++;
        if (i > a) w.push_back(line.substr(a, i - a));
    }
    return w;
}

// The returned text belongs to the constant table and needs no freeing. A kind without an entry
// there gives "?".
const char *sim_fault_name(SimFaultKind k) {
    for (const ScFaultKind &n : SC_FAULTS)
        if (n.kind == k) return n.name;
    return "?";
}

// For "cut value=20 times=2" the first word selects the kind, the others fill a local fault, and
// *out is written once everything has been accepted. On failure *out stays as it was and err holds
// a message without file or line, which sc_key_line adds.
bool sim_parse_fault(const std::string &spec, SimFault *out, std::string *err) {
    const std::vector<std::string> words = sim_words(spec);
    if (words.empty()) {
        *err = "empty fault";
        return false;
    }
    const ScFaultKind *kind = sc_fault_kind(words[0]);
    if (!kind) {
        *err = "unknown fault \"" + words[0] + "\"";
        return false;
    }
    SimFault f;
    f.kind = kind->kind;
    for (size_t w = 1; w < words.size(); w++)
        if (!sc_fault_option(&f, words[w], *kind, err)) return false;
    // Checked after all the options, because value= may stand at any place among them.
    if (kind->needs_value && !f.value_given) {
        *err = "fault \"" + words[0] + "\" needs value=N";
        return false;
    }
    *out = f;
    return true;
}

bool sim_apply_key(SimDevice *d, const std::string &key, const std::string &v, std::string *err) {
    for (const ScKey &k : SC_KEYS) {
        if (key != k.key) continue;
        // Cleared so that text left from an earlier call cannot pass for this key's own message.
        // After a failure err is never empty: either the key function wrote it or the general text
        // is put in.
        err->clear();
        if (k.apply(d, v, err)) return true;
        if (err->empty()) *err = "bad value \"" + v + "\" for \"" + key + "\"";
        return false;
    }
    *err = "unknown key \"" + key + "\"";
    return false;
}

// Gives one tester and three units for use without a file. It does not go through sc_finish, so
// what that would check or complete has to be right here.
void sim_default_scenario(SimScenario *out) {
    *out = SimScenario{};
    SimDevice t;
    sc_default_tester(&t, 1);
    out->testers.push_back(t);
    static const uint8_t macs[3][6] = {{0x00, 0xFF, 0x00, 0x00, 0x00, 0x00},
                                       {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78},
                                       {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}};
    for (int i = 0; i < 3; i++) {
        SimDevice u;
        sc_default_unit(&u, i + 1);
        // Node, name address and label are set together, as a "mac" line without a "label" would
        // do in a file. An automatic name of the second unit is thus "PS-345678".
        memcpy(u.node, macs[i], 6);
        memcpy(u.name_mac, macs[i], 6);
        memcpy(u.label, macs[i], 6);
        out->units.push_back(u);
    }
}

// Stops at the first error and fills *out after the whole file has passed, so a failed parse
// leaves the caller's scenario as it was. An empty text is valid and gives just the default
// tester.
bool sim_parse_scenario(const std::string &text, const char *name, SimScenario *out, std::string *err) {
    ScParse p;
    p.name = name;
    p.err = err;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // The last line may lack its newline; pos then moves past the end and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        const std::string line = sc_strip_comment(text.substr(pos, nl - pos));
        pos = nl + 1;
        // Counted before blank and comment lines are skipped, so the numbers in messages match the
        // file. The first line is 1.
        p.line++;
        // A ';' makes a comment just at the start of a line; later in the line it belongs to the
        // value, unlike a '#' after a blank.
        if (line.empty() || line[0] == ';') continue;
        if (!(line[0] == '[' ? sc_block(&p, line) : sc_key_line(&p, line))) return false;
    }
    if (!sc_finish(&p)) return false;
    *out = p.sc;
    return true;
}

// Blocks are listed by sort, testers first, and not in the order of the file.
void sim_describe_scenario(const SimScenario &sc, FILE *out) {
    fprintf(out, "seed=%u\n", sc.seed);
    for (const auto &d : sc.testers) sc_describe_device(d, out);
    for (const auto &d : sc.devices) sc_describe_device(d, out);
    for (const auto &d : sc.units) sc_describe_device(d, out);
}
