// The control commands read from standard input: attaching units, adding and clearing
// faults, changing a device's settings while it runs, and quitting.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sim/sim.h"

namespace {

const char *const CTL_HELP =
    "commands:\n"
    "  next                  attach the next unit of the scenario (detaches the current one)\n"
    "  unit N                attach unit N (1 is the first [unit] block)\n"
    "  detach                take the unit off the fixture\n"
    "  fault [DEVICE] SPEC   add a fault, e.g. fault noreply request=ping, fault tester silent\n"
    "  clear [DEVICE]        remove every fault of the device\n"
    "  set [DEVICE] KEY=VALUE  change a setting as in the scenario file, e.g. set status=1\n"
    "  show                  the attached unit and the devices' faults\n"
    "  sync                  nothing but its log line: the log is written out after every command\n"
    "  quit                  stop the simulator\n"
    "DEVICE is tester, tester2, device1, unit3, ...; without it the attached unit.\n";

// Looks through testers, then extra devices, then units, and returns the first match, so a
// duplicate tag would resolve in that order. The loops bind by reference because the returned
// pointer must reach the running device itself; ctl_fault, ctl_clear and ctl_set change it through
// that pointer.
SimDevice *ctl_find(SimState *st, const std::string &tag) {
    for (auto &d : st->sc.testers)
        if (d.tag == tag) return &d;
    for (auto &d : st->sc.devices)
        if (d.tag == tag) return &d;
    for (auto &d : st->sc.units)
        if (d.tag == tag) return &d;
    return nullptr;
}

// The rest of the line after the command and an optional device name.
std::string ctl_rest(const std::string &line, size_t skip_words) {
    // Works on the raw line and not on the split words, so spacing inside the text survives.
    // "fault unit3 noreply request=ping" with two words skipped gives "noreply request=ping".
    size_t i = 0;
    for (size_t w = 0; w < skip_words; w++) {
        while (i < line.size() && isspace((unsigned char)line[i])) i++;
        while (i < line.size() && !isspace((unsigned char)line[i])) i++;
    }
    while (i < line.size() && isspace((unsigned char)line[i])) i++;
    // When the line has fewer words than were skipped, i stops at line.size() and substr gives an
    // empty string rather than throwing.
    std::string r = line.substr(i);
    while (!r.empty() && isspace((unsigned char)r.back())) r.pop_back();
    return r;
}

// A command line taken apart: its words, and for the commands that name a device the
// device (the attached unit without a name) and the text after the name.
struct CtlArgs {
    std::vector<std::string> words;
    SimDevice *target = nullptr;
    std::string rest;
};

void ctl_help(SimState *, const CtlArgs &, FILE *out) { fputs(CTL_HELP, out); }

void ctl_quit(SimState *st, const CtlArgs &, FILE *out) {
    st->quit = true;
    fprintf(out, "ok quit\n");
}

// Past the last unit this attaches -1, the same value ctl_detach passes, so the fixture ends up
// empty and the reply says so.
void ctl_next(SimState *st, const CtlArgs &, FILE *out) {
    sim_attach(st, st->next_unit < (int)st->sc.units.size() ? st->next_unit : -1);
    SimDevice *u = sim_attached(st);
    fprintf(out, "ok %s\n", u ? u->tag.c_str() : "no more units");
}

void ctl_unit(SimState *st, const CtlArgs &a, FILE *out) {
    // words[1] exists because the table demands exactly two words for this command; loosening that
    // entry would need a check here.
    const std::string &arg = a.words[1];
    char *end = nullptr;
    const long n = strtol(arg.c_str(), &end, 10);
    // *end rejects trailing characters such as "3x". A number too large for long comes back from
    // strtol as LONG_MAX or LONG_MIN and fails the range test, so the cast to int below only sees
    // a valid unit number. Unit 3 becomes index 2.
    if (*end || n < 1 || n > (long)st->sc.units.size()) {
        fprintf(out, "error: no unit %s (1..%zu)\n", arg.c_str(), st->sc.units.size());
        return;
    }
    sim_attach(st, (int)n - 1);
    fprintf(out, "ok %s\n", st->sc.units[n - 1].tag.c_str());
}

void ctl_detach(SimState *st, const CtlArgs &, FILE *out) {
    sim_attach(st, -1);
    fprintf(out, "ok detached\n");
}

void ctl_fault(SimState *, const CtlArgs &a, FILE *out) {
    SimFault f;
    std::string err;
    // Parsed into a local first, so a bad specification leaves the device's list as it was. A good
    // one is appended, and repeating the command adds a second copy.
    if (!sim_parse_fault(a.rest, &f, &err)) {
        fprintf(out, "error: %s\n", err.c_str());
        return;
    }
    a.target->faults.push_back(f);
    fprintf(out, "ok %s fault %s\n", a.target->tag.c_str(), a.rest.c_str());
}

void ctl_clear(SimState *, const CtlArgs &a, FILE *out) {
    a.target->faults.clear();
    // Faults triggered by a medium change leave state behind in the device (see dev_lanmedia).
    // Emptying the list alone would let those effects still come out later.
    a.target->ping_miss_left = 0;
    a.target->stale_due = false;
    a.target->seq_after_media = -1;
    fprintf(out, "ok %s has no faults\n", a.target->tag.c_str());
}

void ctl_set(SimState *, const CtlArgs &a, FILE *out) {
    // Splits at the first equals sign, so a value may contain more of them. The outer ends are
    // already trimmed by ctl_rest; the loops below trim around the sign, so "status = 1" gives key
    // "status" and value "1".
    const size_t eq = a.rest.find('=');
    if (eq == std::string::npos) {
        fprintf(out, "error: set needs KEY=VALUE\n");
        return;
    }
    std::string key = a.rest.substr(0, eq), value = a.rest.substr(eq + 1);
    while (!key.empty() && isspace((unsigned char)key.back())) key.pop_back();
    while (!value.empty() && isspace((unsigned char)value[0])) value.erase(0, 1);
    std::string err;
    if (!sim_apply_key(a.target, key, value, &err)) {
        fprintf(out, "error: %s\n", err.c_str());
        return;
    }
    fprintf(out, "ok %s %s=%s\n", a.target->tag.c_str(), key.c_str(), value.c_str());
}

void ctl_sync(SimState *, const CtlArgs &, FILE *out) { fprintf(out, "ok\n"); }

void ctl_show(SimState *st, const CtlArgs &, FILE *out) {
    sim_describe_scenario(st->sc, out);
    SimDevice *u = sim_attached(st);
    if (!u) {
        fprintf(out, "attached none\n");
        return;
    }
    // Twelve hex digits for the six address bytes, plus the terminator.
    char mac[13];
    sim_hex(u->node, 6, mac);
    fprintf(out, "attached %s mac=%s %s\n", u->tag.c_str(), mac, sim_reachable(st, u) ? "reachable" : "unreachable");
}

struct CtlCommand {
    const char *name;
    void (*run)(SimState *st, const CtlArgs &a, FILE *out);
    // The command word itself counts: "unit 3" is two words.
    size_t words = 0;     // the exact number of words it takes, 0 any
    bool device = false;  // takes a device name first and acts on a device
};
constexpr CtlCommand CTL_COMMANDS[] = {
    {"help", ctl_help},
    {"quit", ctl_quit},
    {"exit", ctl_quit},
    {"next", ctl_next},
    {"unit", ctl_unit, 2},
    {"detach", ctl_detach},
    {"fault", ctl_fault, 0, true},
    {"clear", ctl_clear, 0, true},
    {"set", ctl_set, 0, true},
    {"sync", ctl_sync},
    {"show", ctl_show},
};

// Needs at least one word. A wrong word count is treated like an unknown name, so a bare "unit"
// gets the unknown command error.
const CtlCommand *ctl_lookup(const std::vector<std::string> &w) {
    for (const CtlCommand &c : CTL_COMMANDS)
        if (w[0] == c.name && (c.words == 0 || c.words == w.size())) return &c;
    return nullptr;
}

}  // namespace

void sim_command(SimState *st, const std::string &line, FILE *out) {
    CtlArgs a;
    a.words = sim_words(line);
    if (a.words.empty() || a.words[0][0] == '#') return;
    // Logged before the lookup, so mistyped commands show up in the log too. For sync this line is
    // the whole effect.
    sim_log(st, "control", "COMMAND %s", ctl_rest(line, 0).c_str());
    const CtlCommand *c = ctl_lookup(a.words);
    if (!c) {
        fprintf(out, "error: unknown command \"%s\" (try help)\n", a.words[0].c_str());
        return;
    }
    if (c->device) {
        a.target = sim_attached(st);
        // The second word is taken as a device only if it matches a tag. In "fault noreply
        // request=ping" it does not, so the attached unit stays the target and the word remains
        // part of the specification.
        SimDevice *named = a.words.size() > 1 ? ctl_find(st, a.words[1]) : nullptr;
        if (named) a.target = named;
        // Handlers marked as device commands use the target without checking it, so this test has
        // to come before run. A named device works with an empty fixture.
        if (!a.target) {
            fprintf(out, "error: no unit attached; name a device\n");
            return;
        }
        a.rest = ctl_rest(line, named ? 2 : 1);
    }
    c->run(st, a, out);
}
