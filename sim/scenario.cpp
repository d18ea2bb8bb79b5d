// The scenario file: an INI-like text of [tester], [device] and [unit] blocks with
// "key = value" lines, and the fault descriptions "KIND key=value ...". Every error
// names the file and the line.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sim/sim.h"

namespace {

struct SimReqName { const char *name; SimReq req; };
constexpr SimReqName sim_req_names[] = {
    {"discover", SimReq::Discover},   {"ping", SimReq::Ping},           {"connect", SimReq::Connect},
    {"close", SimReq::Close},         {"setmac", SimReq::SetMac},       {"lanmedia", SimReq::LanMedia},
    {"factory", SimReq::Factory},     {"ptstart", SimReq::PtStart},     {"ptblock", SimReq::PtBlock},
    {"printrcv", SimReq::PrintRcv},   {"printstatus", SimReq::PrintStatus},
    {"dlrequest", SimReq::DlRequest}, {"dlblock", SimReq::DlBlock},     {"getconfig", SimReq::GetConfig},
};

struct SimFaultName { const char *name; SimFaultKind kind; };
constexpr SimFaultName sim_fault_names[] = {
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
};

std::string sc_trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && isspace((unsigned char)s[a])) a++;
    while (b > a && isspace((unsigned char)s[b - 1])) b--;
    return s.substr(a, b - a);
}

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
    if (*end != '\0' || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

// Twelve hex digits, optionally in pairs separated by '-' or ':'.
bool sc_mac(const std::string &s, uint8_t out[6]) {
    std::string digits;
    for (char c : s)
        if (c != '-' && c != ':') digits += c;
    return cfg_parse_hex(digits.c_str(), out, 6);
}

// Text with \xHH and \\ escapes, so a name can carry bytes such as a trailing 0x01.
bool sc_text(const std::string &s, size_t max, std::string *out) {
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            r += '\\';
            i++;
        } else if (s[i] == '\\' && i + 3 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
            uint8_t b;
            if (!cfg_parse_hex(s.substr(i + 2, 2).c_str(), &b, 1)) return false;
            r += (char)b;
            i += 3;
        } else if (s[i] == '\\') {
            return false;
        } else {
            r += s[i];
        }
    }
    if (r.size() > max) return false;
    *out = r;
    return true;
}

// "M.mm" with an optional letter: 2.20a gives the wire bytes 00 'a' 20 2.
bool sc_version(const std::string &s, uint8_t out[4]) {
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
        if (i + 1 != s.size() || !isalpha((unsigned char)s[i])) return false;
        letter = (uint8_t)s[i];
    }
    out[0] = 0;
    out[1] = letter;
    out[2] = (uint8_t)minor;
    out[3] = (uint8_t)major;
    return true;
}

std::string sc_version_text(const uint8_t v[4]) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d.%02d%c", v[3], v[2], v[1] ? v[1] : ' ');
    std::string s = buf;
    if (!v[1]) s.pop_back();
    return s;
}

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
    d->tag = n == 1 ? "tester" : "tester" + std::to_string(n);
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
    d->role = SimRole::Unit;
    d->tag = "unit" + std::to_string(n);
    sc_version("1.00", d->rom);
    sc_version("1.34", d->fw);
}

bool sc_fail(std::string *err, const char *name, int line, const std::string &msg) {
    *err = std::string(name) + ":" + std::to_string(line) + ": " + msg;
    return false;
}

}  // namespace

const char *sim_req_name(SimReq r) {
    for (const auto &n : sim_req_names)
        if (n.req == r) return n.name;
    return r == SimReq::None ? "any" : "unknown";
}

const char *sim_fault_name(SimFaultKind k) {
    for (const auto &n : sim_fault_names)
        if (n.kind == k) return n.name;
    return "?";
}

bool sim_parse_fault(const std::string &spec, SimFault *out, std::string *err) {
    SimFault f;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < spec.size()) {
        while (i < spec.size() && isspace((unsigned char)spec[i])) i++;
        size_t a = i;
        while (i < spec.size() && !isspace((unsigned char)spec[i])) i++;
        if (i > a) words.push_back(spec.substr(a, i - a));
    }
    if (words.empty()) {
        *err = "empty fault";
        return false;
    }
    bool found = false;
    for (const auto &n : sim_fault_names)
        if (words[0] == n.name) {
            f.kind = n.kind;
            found = true;
        }
    if (!found) {
        *err = "unknown fault \"" + words[0] + "\"";
        return false;
    }
    for (size_t w = 1; w < words.size(); w++) {
        size_t eq = words[w].find('=');
        if (eq == std::string::npos) {
            *err = "fault option \"" + words[w] + "\" is not key=value";
            return false;
        }
        std::string k = words[w].substr(0, eq), v = words[w].substr(eq + 1);
        bool ok = true;
        if (k == "request") {
            ok = false;
            for (const auto &n : sim_req_names)
                if (v == n.name) {
                    f.request = n.req;
                    ok = true;
                }
        } else if (k == "block") {
            ok = sc_int(v, 0, 65535, &f.block);
        } else if (k == "port") {
            ok = sc_int(v, 0, 65535, &f.port);
        } else if (k == "value") {
            ok = sc_int(v, -32768, 65535, &f.value);
            f.value_given = true;
        } else if (k == "offset") {
            ok = sc_int(v, 0, 511, &f.offset);
        } else if (k == "times") {
            ok = sc_int(v, 1, 1000000, &f.times);
        } else if (k == "delay_ms") {
            ok = sc_int(v, 0, 600000, &f.delay_ms);
        } else if (k == "pings") {
            ok = sc_int(v, 1, 1000000, &f.pings);
        } else if (k == "medium") {
            ok = sc_int(v, 0, 65535, &f.medium);
        } else if (k == "node") {
            ok = sc_mac(v, f.node);
            f.node_given = ok;
        } else if (k == "name" || k == "model") {
            ok = sc_text(v, k == "name" ? 15 : 31, &f.text);
        } else {
            *err = "unknown fault option \"" + k + "\"";
            return false;
        }
        if (!ok) {
            *err = "bad value in fault option \"" + words[w] + "\"";
            return false;
        }
    }
    *out = f;
    return true;
}

bool sim_apply_key(SimDevice *d, const std::string &key, const std::string &v, std::string *err) {
    bool ok = true;
    int n = 0;
    double x = 0;
    if (key == "mac" || key == "node" || key == "address") {
        ok = sc_mac(v, d->node) && !(d->node[0] & 1);
        memcpy(d->name_mac, d->node, 6);
    } else if (key == "label") {
        ok = sc_mac(v, d->label);
    } else if (key == "model") {
        ok = sc_text(v, 31, &d->model);
    } else if (key == "hw") {
        ok = sc_text(v, 4, &d->hw);
    } else if (key == "rom") {
        ok = sc_version(v, d->rom);
    } else if (key == "fw") {
        ok = sc_version(v, d->fw);
    } else if (key == "name") {
        d->name_auto = v == "auto";
        if (!d->name_auto) ok = sc_text(v, 15, &d->name);
    } else if (key == "location") {
        ok = sc_text(v, 48, &d->location);
    } else if (key == "status") {
        ok = sc_int(v, 0, 1, &d->status_bit);
    } else if (key == "bnc" || key == "fast") {
        ok = sc_int(v, 0, 1, &n);
        (key == "bnc" ? d->bnc : d->fast) = n == 1;
    } else if (key == "ports") {
        std::string letters;
        size_t i = 0;
        while (ok && i < v.size()) {
            while (i < v.size() && isspace((unsigned char)v[i])) i++;
            size_t a = i;
            while (i < v.size() && !isspace((unsigned char)v[i])) i++;
            if (i - a > 1) ok = false;
            if (i - a == 1) letters += v[a];
        }
        if (v == "none") {
            letters.clear();
            ok = true;
        }
        if (ok && letters.size() > SIM_PORTS) {
            *err = "at most 4 ports in \"ports\"";
            return false;
        }
        d->ports = letters;
    } else if (key == "numofport") {
        ok = sc_int(v, -32768, 32767, &d->numofport);
    } else if (key == "loss") {
        std::string t = v;
        double scale = 1;
        if (!t.empty() && t.back() == '%') {
            t.pop_back();
            scale = 100;
        }
        ok = sc_num(t, 0, scale, &x);
        d->loss = x / scale;
    } else if (key == "delay_ms") {
        ok = sc_int(v, 0, 600000, &d->delay_ms);
    } else if (key == "settle" || key == "reset" || key == "reboot") {
        ok = sc_num(v, 0, 3600, &x);
        int ms = (int)(x * 1000 + 0.5);
        (key == "settle" ? d->settle_ms : key == "reset" ? d->reset_ms : d->reboot_ms) = ms;
    } else if (key == "fault") {
        SimFault f;
        if (!sim_parse_fault(v, &f, err)) return false;
        d->faults.push_back(f);
    } else {
        *err = "unknown key \"" + key + "\"";
        return false;
    }
    if (!ok) {
        *err = "bad value \"" + v + "\" for \"" + key + "\"";
        return false;
    }
    return true;
}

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
        memcpy(u.node, macs[i], 6);
        memcpy(u.name_mac, macs[i], 6);
        memcpy(u.label, macs[i], 6);
        out->units.push_back(u);
    }
}

bool sim_parse_scenario(const std::string &text, const char *name, SimScenario *out, std::string *err) {
    SimScenario sc;
    SimDevice *cur = nullptr;
    std::vector<bool> mac_given;
    std::vector<bool> label_given;
    int lineno = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        lineno++;
        // A '#' starts a comment only at the start of a line or after a blank, so a
        // value may still hold one.
        for (size_t i = 0; i < line.size(); i++)
            if (line[i] == '#' && (i == 0 || isspace((unsigned char)line[i - 1]))) {
                line.resize(i);
                break;
            }
        line = sc_trim(line);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']') return sc_fail(err, name, lineno, "block header without \"]\"");
            std::string block = sc_trim(line.substr(1, line.size() - 2));
            if (block == "tester") {
                sc.testers.emplace_back();
                sc_default_tester(&sc.testers.back(), (int)sc.testers.size());
                cur = &sc.testers.back();
            } else if (block == "device") {
                sc.devices.emplace_back();
                sc_default_device(&sc.devices.back(), (int)sc.devices.size());
                cur = &sc.devices.back();
            } else if (block == "unit") {
                sc.units.emplace_back();
                sc_default_unit(&sc.units.back(), (int)sc.units.size());
                cur = &sc.units.back();
                mac_given.push_back(false);
                label_given.push_back(false);
            } else {
                return sc_fail(err, name, lineno, "unknown block [" + block + "]");
            }
            cur->line = lineno;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) return sc_fail(err, name, lineno, "expected \"key = value\"");
        std::string key = sc_trim(line.substr(0, eq)), value = sc_trim(line.substr(eq + 1));
        if (key.empty()) return sc_fail(err, name, lineno, "missing key before \"=\"");
        if (!cur) {
            if (key != "seed") return sc_fail(err, name, lineno, "\"" + key + "\" outside a block");
            int seed = 0;
            if (!sc_int(value, 0, 0x7FFFFFFF, &seed))
                return sc_fail(err, name, lineno, "bad value \"" + value + "\" for \"seed\"");
            sc.seed = (uint32_t)seed;
            continue;
        }
        std::string e;
        if (!sim_apply_key(cur, key, value, &e)) return sc_fail(err, name, lineno, e);
        if (cur->role == SimRole::Unit) {
            if (key == "mac" || key == "node" || key == "address") mac_given.back() = true;
            if (key == "label") label_given.back() = true;
        }
    }
    if (sc.testers.empty()) {
        sc.testers.emplace_back();
        sc_default_tester(&sc.testers.back(), 1);
    }
    for (size_t i = 0; i < sc.units.size(); i++) {
        if (!mac_given[i]) return sc_fail(err, name, sc.units[i].line, "[unit] needs a \"mac\"");
        if (!label_given[i]) memcpy(sc.units[i].label, sc.units[i].node, 6);
    }
    // Two devices on one node would answer for each other.
    std::vector<const SimDevice *> all;
    for (const auto &d : sc.testers) all.push_back(&d);
    for (const auto &d : sc.devices) all.push_back(&d);
    for (const auto &d : sc.units) all.push_back(&d);
    for (size_t i = 0; i < all.size(); i++)
        for (size_t j = 0; j < i; j++) {
            bool unit_pair = all[i]->role == SimRole::Unit && all[j]->role == SimRole::Unit;
            if (!unit_pair && memcmp(all[i]->node, all[j]->node, 6) == 0)
                return sc_fail(err, name, all[i]->line, all[i]->tag + " has the node of " + all[j]->tag);
        }
    *out = sc;
    return true;
}

void sim_describe_scenario(const SimScenario &sc, FILE *out) {
    fprintf(out, "seed=%u\n", sc.seed);
    auto line = [&](const SimDevice &d) {
        char node[13], label[13];
        sim_hex(d.node, 6, node);
        sim_hex(d.label, 6, label);
        std::string ports = d.ports.empty() ? "none" : sc_printable(d.ports);
        fprintf(out, "%s node=%s", d.tag.c_str(), node);
        if (d.role == SimRole::Unit) fprintf(out, " label=%s", label);
        fprintf(out, " name=%s model=%s hw=%s rom=%s fw=%s status=%d", d.name_auto ? "auto" : sc_printable(d.name).c_str(),
                sc_printable(d.model).c_str(), sc_printable(d.hw).c_str(), sc_version_text(d.rom).c_str(),
                sc_version_text(d.fw).c_str(), d.status_bit);
        if (d.role != SimRole::Unit) fprintf(out, " bnc=%d fast=%d", d.bnc, d.fast);
        fprintf(out, " ports=%s numofport=%d loss=%g delay_ms=%d", ports.c_str(),
                d.numofport < 0 ? (int)d.ports.size() : d.numofport, d.loss, d.delay_ms);
        if (d.role == SimRole::Unit)
            fprintf(out, " settle=%g reset=%g reboot=%g", d.settle_ms / 1000.0, d.reset_ms / 1000.0,
                    d.reboot_ms / 1000.0);
        for (const auto &f : d.faults) {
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
                char node[13];
                sim_hex(f.node, 6, node);
                fprintf(out, ",node=%s", node);
            }
            if (!f.text.empty()) fprintf(out, ",text=%s", sc_printable(f.text).c_str());
        }
        fprintf(out, "\n");
    };
    for (const auto &d : sc.testers) line(d);
    for (const auto &d : sc.devices) line(d);
    for (const auto &d : sc.units) line(d);
}
