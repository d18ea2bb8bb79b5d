// The control commands read from standard input: attaching units, adding and clearing
// faults, changing a device's settings while it runs, and quitting.
#include <cctype>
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

std::vector<std::string> ctl_words(const std::string &line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace((unsigned char)line[i])) i++;
        size_t a = i;
        while (i < line.size() && !isspace((unsigned char)line[i])) i++;
        if (i > a) w.push_back(line.substr(a, i - a));
    }
    return w;
}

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
    size_t i = 0;
    for (size_t w = 0; w < skip_words; w++) {
        while (i < line.size() && isspace((unsigned char)line[i])) i++;
        while (i < line.size() && !isspace((unsigned char)line[i])) i++;
    }
    while (i < line.size() && isspace((unsigned char)line[i])) i++;
    std::string r = line.substr(i);
    while (!r.empty() && isspace((unsigned char)r.back())) r.pop_back();
    return r;
}

}  // namespace

void sim_command(SimState *st, const std::string &line, FILE *out) {
    std::vector<std::string> w = ctl_words(line);
    if (w.empty() || w[0][0] == '#') return;
    sim_log(st, "control", "COMMAND %s", ctl_rest(line, 0).c_str());
    const std::string &cmd = w[0];
    // Commands that name a device take it as their first word.
    SimDevice *target = sim_attached(st);
    size_t skip = 1;
    if (w.size() > 1 && (cmd == "fault" || cmd == "clear" || cmd == "set")) {
        if (SimDevice *d = ctl_find(st, w[1])) {
            target = d;
            skip = 2;
        }
    }
    std::string err;
    if (cmd == "help") {
        fputs(CTL_HELP, out);
    } else if (cmd == "quit" || cmd == "exit") {
        st->quit = true;
        fprintf(out, "ok quit\n");
    } else if (cmd == "next") {
        sim_attach(st, st->next_unit < (int)st->sc.units.size() ? st->next_unit : -1);
        SimDevice *u = sim_attached(st);
        fprintf(out, "ok %s\n", u ? u->tag.c_str() : "no more units");
    } else if (cmd == "unit" && w.size() == 2) {
        char *end = nullptr;
        long n = strtol(w[1].c_str(), &end, 10);
        if (*end || n < 1 || n > (long)st->sc.units.size()) {
            fprintf(out, "error: no unit %s (1..%zu)\n", w[1].c_str(), st->sc.units.size());
            return;
        }
        sim_attach(st, (int)n - 1);
        fprintf(out, "ok %s\n", st->sc.units[n - 1].tag.c_str());
    } else if (cmd == "detach") {
        sim_attach(st, -1);
        fprintf(out, "ok detached\n");
    } else if (cmd == "fault" || cmd == "clear" || cmd == "set") {
        if (!target) {
            fprintf(out, "error: no unit attached; name a device\n");
            return;
        }
        std::string rest = ctl_rest(line, skip);
        if (cmd == "clear") {
            target->faults.clear();
            target->ping_miss_left = 0;
            fprintf(out, "ok %s has no faults\n", target->tag.c_str());
            return;
        }
        if (cmd == "fault") {
            SimFault f;
            if (!sim_parse_fault(rest, &f, &err)) {
                fprintf(out, "error: %s\n", err.c_str());
                return;
            }
            target->faults.push_back(f);
            fprintf(out, "ok %s fault %s\n", target->tag.c_str(), rest.c_str());
            return;
        }
        size_t eq = rest.find('=');
        if (eq == std::string::npos) {
            fprintf(out, "error: set needs KEY=VALUE\n");
            return;
        }
        std::string key = rest.substr(0, eq), value = rest.substr(eq + 1);
        while (!key.empty() && isspace((unsigned char)key.back())) key.pop_back();
        while (!value.empty() && isspace((unsigned char)value[0])) value.erase(0, 1);
        if (!sim_apply_key(target, key, value, &err)) {
            fprintf(out, "error: %s\n", err.c_str());
            return;
        }
        fprintf(out, "ok %s %s=%s\n", target->tag.c_str(), key.c_str(), value.c_str());
    } else if (cmd == "sync") {
        fprintf(out, "ok\n");
    } else if (cmd == "show") {
        SimScenario view = st->sc;
        sim_describe_scenario(view, out);
        SimDevice *u = sim_attached(st);
        if (u) {
            char mac[13];
            sim_hex(u->node, 6, mac);
            fprintf(out, "attached %s mac=%s %s\n", u->tag.c_str(), mac,
                    sim_reachable(st, u) ? "reachable" : "unreachable");
        } else {
            fprintf(out, "attached none\n");
        }
    } else {
        fprintf(out, "error: unknown command \"%s\" (try help)\n", cmd.c_str());
    }
}
