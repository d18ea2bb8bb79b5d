// A station's writes without a station: one phase-2 run of passes written into a store
// through the same record calls the production loop makes, on the real clock, so the
// live board's tests can add a pass to a store while a reader watches it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/records.h"

static int usage() {
    fprintf(stderr,
            "usage: board_writer STORE [--passes N] [--given HEX12] [--carried HEX12] [--fail-every K]\n"
            "                    [--model TEXT] [--server-name TEXT] [--training] [--line NAME]\n");
    return 2;
}

static bool parse_mac(const char *text, uint64_t *out) {
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 16);
    if (strlen(text) != 12 || *end) return false;
    *out = v;
    return true;
}

static RecMac to_mac(uint64_t v) {
    RecMac m{};
    for (int i = 5; i >= 0; i--, v >>= 8) m[i] = (uint8_t)v;
    return m;
}

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const char *store = argv[1];
    long passes = 1, fail_every = 0;
    uint64_t given = 0x02A000000001, carried = 0x00FF00000001;
    std::string model = "PS-1000", server_name = "PS-UNIT", line;
    bool training = false;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--passes" && more) passes = atol(argv[++i]);
        else if (a == "--fail-every" && more) fail_every = atol(argv[++i]);
        else if (a == "--given" && more) {
            if (!parse_mac(argv[++i], &given)) return usage();
        } else if (a == "--carried" && more) {
            if (!parse_mac(argv[++i], &carried)) return usage();
        } else if (a == "--model" && more) model = argv[++i];
        else if (a == "--server-name" && more) server_name = argv[++i];
        else if (a == "--line" && more) line = argv[++i];
        else if (a == "--training") training = true;
        else return usage();
    }
    RecError err;
    if (!rec_open(store, &err)) {
        fprintf(stderr, "board_writer: %s\n", err.text);
        return 1;
    }
    RecRun run;
    run.argv = {"qcstation", "1", "5", "3", "5", "10", "1", "02A0", "000000", "0FFFFF", "2"};
    run.phase = 2;
    run.barcode = 1;
    run.check_srvname = 1;
    run.check_range = 1;
    run.mac_head = {0x02, 0xA0};
    run.mac_low = {0x00, 0x00, 0x00};
    run.mac_high = {0x0F, 0xFF, 0xFF};
    run.net = "vde:///tmp/qcnet";
    run.frame = "ETHERNET_II";
    run.node = to_mac(0x025143000001);
    run.training = training;
    run.line = line;
    bool ok = rec_run_begin(run, &err);
    for (long i = 0; ok && i < passes; i++) {
        RecMac from = to_mac(carried + i), to = to_mac(given + i);
        bool fails = fail_every > 0 && i % fail_every == fail_every - 1;
        ok = rec_pass_begin(from, to, false, &err) && rec_step_begin(RecStepKind::MacWrite, to, 1, &err) &&
             rec_step_end(0, &err);
        if (!ok) break;
        RecPass &p = rec_pass();
        p.tested = to;
        p.label = to;
        p.model = model;
        p.server_name = server_name;
        p.ident_replies = 1;
        p.rows = {RecRow{"LPT1", 1, fails ? 0u : 1u, fails ? 1u : 0u, (int16_t)(fails ? 2 : 0)},
                  RecRow{"UTP(100M)", 128, 128, 0, 0}};
        p.banner = fails ? 2 : 0;
        rec_pass_event(RecEventKind::Next);
        ok = rec_pass_end(RecOutcome::Passed, &err);
    }
    ok = ok && rec_run_end(0, &err);
    rec_close();
    if (!ok) {
        fprintf(stderr, "board_writer: %s\n", err.text);
        return 1;
    }
    return 0;
}
