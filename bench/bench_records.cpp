// The cost of one production record: a pass with a firmware transfer, a MAC write and a
// factory reset journaled, eight table rows and its end, every commit synced to the disk.
// The store lies in BENCH_RECORDS_DIR (default: the working directory), as a station's does.
// With --make-store N FILE it writes a store of N passes of a line's mix instead, for the
// report benchmarks: years of one station's passes through the real writer, unsynced.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "records/records.h"
#include "records/sha256.h"

namespace {

// Milliseconds on the steady clock, which setting the system time does not move; only the
// difference of two readings means anything.
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Stops at the first store call that fails and returns false with the reason in err; the pass is
// then not ended here, so the caller has to give up the run.
bool one_record(int i, const RecSha256 &sha, RecError *err) {
    // The low 16 bits of i fill the last two bytes, so both addresses differ from record to record
    // up to 65536 records: i = 300 gives 00 FF 00 00 01 2C here and 02 A0 00 00 01 2C below.
    RecMac temp{0x00, 0xFF, 0x00, 0x00, (uint8_t)(i >> 8), (uint8_t)i};
    RecMac given{0x02, 0xA0, 0x00, 0x00, (uint8_t)(i >> 8), (uint8_t)i};
    if (!rec_pass_begin(temp, given, false, err)) return false;
    // A reference, so the assignments below change the recorder's own pass and not a copy.
    RecPass &p = rec_pass();
    p.fw_file = "fw.bin";
    p.fw_size = 524288;
    p.fw_sha256 = sha;
    // Each step is ended before the next begins, and the || chain keeps that order.
    if (!rec_step_begin(RecStepKind::Firmware, temp, 0, err) || !rec_step_end(0, err) ||
        !rec_step_begin(RecStepKind::MacWrite, given, 1, err) || !rec_step_end(0, err))
        return false;
    p.tested = given;
    p.label = given;
    p.model = "PS-1000";
    p.server_name = "PS-000000";
    p.hw_version = "A1";
    p.rom_version = "1.00";
    p.fw_version = "1.33";
    p.ident_replies = 1;
    const char *labels[] = {"LPT1", "LPT2", "COM", "USB", "UTP(100M)", "UTP(10M)"};
    for (size_t r = 0; r < 6; r++) rec_pass_row(r, labels[r], 128, 128, 0, 0);
    if (!rec_step_begin(RecStepKind::FactoryReset, given, 0, err) || !rec_step_end(0, err)) return false;
    p.banner = 0;
    rec_pass_event(RecEventKind::Label, &given);
    return rec_pass_end(RecOutcome::Passed, err);
}

// ---- --make-store: a line's history --------------------------------------------------------
// One phase-2 station at about 2,000 units a day in runs of a shift each, every other run
// with the firmware download. Of the boards (fixed seed, so every store of N passes is the
// same): about 4 % fail a table row and pass their re-test, 1 % fail the server-name check
// and go green after F1, 1 % fail their download and pass the retry, 0.2 % get an address
// an earlier board got (a label scanned twice), 0.3 % are left by ESC and tested again, and
// one pass in about 5,000 is cut by a kill during its MAC write.

uint64_t g_seed = 0x9E3779B97F4A7C15ull;
uint32_t gen_rand() {
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 7;
    g_seed ^= g_seed << 17;
    return (uint32_t)(g_seed >> 11);
}

int64_t g_now = 1'780'000'000'000;  // 2026-05-28, the test clock of the whole history
int64_t gen_clock() { return g_now += 7; }

RecMac gen_mac(uint64_t v) {
    RecMac m;
    for (int i = 5; i >= 0; i--, v >>= 8) m[(size_t)i] = (uint8_t)v;
    return m;
}

struct GenLine {
    const char *path;
    long left;
    int run_passes = 0;
    bool download = false;
    uint64_t next_given = 0x02A000000000ull, next_temp = 0x00FF00000000ull;
    std::vector<uint64_t> given;  // every address given, for the occasional label scanned twice
    RecSha256 sha{};
};

bool gen_run_begin(GenLine &g, RecError *err) {
    RecRun run;
    run.argv = {"qcstation", "1", "5", "3", "5", "10", "1", "02A0", "000000", "FFFFFF", "2"};
    if (g.download) run.argv.push_back("D");
    run.phase = 2;
    run.barcode = 1;
    run.fdelay = 5;
    run.swdelay = 3;
    run.utp_delay = 5;
    run.factory_wait = 10;
    run.check_srvname = 1;
    run.download = g.download;
    run.mac_head = {0x02, 0xA0};
    run.mac_high = {0xFF, 0xFF, 0xFF};
    run.net = "vde:///run/qcnet";
    run.frame = "ETHERNET_II";
    run.node = gen_mac(0x025143000001ull);
    return rec_open(g.path, err) && rec_run_begin(run, err) &&
           rec_run_tester(gen_mac(0x025143000100ull), "RIRIDU970", "2.10", err);
}

// Ends the shift (at 06:00, 14:00 or 22:00 UTC) and starts the next one.
bool gen_next_run(GenLine &g, RecError *err) {
    if (!rec_run_end(0, err)) return false;
    rec_close();
    const int64_t shift = 8 * 3600 * 1000;
    g_now = (g_now / shift + 1) * shift + 60'000 * (int64_t)(gen_rand() % 10);
    g.download = !g.download;
    g.run_passes = 0;
    return gen_run_begin(g, err);
}

enum class GenEnd { Pass, RowFails, NameFails, Rework, DownloadFails, Esc, Kill };

// One pass of a board that carries `carried` and is given `given` (flag 1) or keeps it.
bool gen_pass(GenLine &g, uint64_t carried, uint64_t given, bool write, GenEnd how, RecError *err) {
    g_now += 5'000 + (int64_t)(gen_rand() % 10'000);
    RecMac c = gen_mac(carried), a = gen_mac(given);
    if (!rec_pass_begin(c, a, false, err)) return false;
    RecPass &p = rec_pass();
    if (g.download) {
        p.fw_file = "PS1000_134.BIN";
        p.fw_size = 524288;
        p.fw_sha256 = g.sha;
        if (!rec_step_begin(RecStepKind::Firmware, c, 0, err)) return false;
        g_now += 9'000;
        if (!rec_step_end(how == GenEnd::DownloadFails ? -4 : 0, err)) return false;
        if (how == GenEnd::DownloadFails) {
            rec_pass_event(RecEventKind::Next);
            return rec_pass_end(RecOutcome::DownloadFailed, err);
        }
    }
    if (!rec_step_begin(RecStepKind::MacWrite, a, write ? 1 : 0, err)) return false;
    if (how == GenEnd::Kill) {
        rec_reset();  // the station killed during the write's countdown
        return gen_run_begin(g, err);
    }
    g_now += 5'000;
    if (!rec_step_end(0, err)) return false;
    p.tested = a;
    p.label = a;
    p.model = "PS-1000";
    p.hw_version = "A1";
    p.rom_version = "1.00";
    p.fw_version = "1.34";
    char name[16];
    snprintf(name, sizeof name, "PS-%06llX", (unsigned long long)(given & 0xFFFFFF));
    p.server_name = name;
    p.ident_replies = 1;
    p.model_check = RecCheck::Right;
    p.label_check = RecCheck::Right;
    bool name_wrong = how == GenEnd::NameFails || how == GenEnd::Rework;
    p.name_check = name_wrong ? RecCheck::Wrong : RecCheck::Right;
    const char *labels[] = {"LPT1", "COM", "USB", "UTP(100M)", "UTP(10M)"};
    int bad = how == GenEnd::RowFails ? (int)(gen_rand() % 5) : -1;
    for (int r = 0; r < 5; r++)
        rec_pass_row((size_t)r, labels[r], r == bad ? 1 : 128, r == bad ? 0 : 128, r == bad ? 1 : 0, r == bad ? 2 : 0);
    g_now += 20'000;
    if (!rec_step_begin(RecStepKind::FactoryReset, a, 0, err) || !rec_step_end(0, err)) return false;
    p.final_reset = true;
    bool failed = how == GenEnd::RowFails || name_wrong;
    p.banner = failed ? 2 : 0;
    if (how == GenEnd::Rework) {
        g_now += 15'000;
        if (!rec_step_begin(RecStepKind::FactoryReset, a, 1, err) || !rec_step_end(0, err)) return false;
        rec_pass_event(RecEventKind::FactoryRepeat, nullptr, 0);
        p.name_check = RecCheck::Right;
        p.banner = 0;
    }
    if (how == GenEnd::Esc) {  // the operator left: the station ends, and is started again
        rec_pass_event(RecEventKind::Esc);
        if (!rec_pass_end(RecOutcome::Aborted, err) || !rec_run_end(0, err)) return false;
        rec_close();
        g_now += 120'000;
        return gen_run_begin(g, err);
    }
    rec_pass_event(RecEventKind::Label, &a);
    return rec_pass_end(RecOutcome::Passed, err);
}

// One board from its arrival to its last pass; false on a store error.
bool gen_board(GenLine &g, RecError *err) {
    uint64_t temp = g.next_temp++, given = g.next_given++;
    uint32_t r = gen_rand() % 1000;
    if (r < 2 && !g.given.empty()) given = g.given[gen_rand() % g.given.size()], g.next_given--;
    else g.given.push_back(given);
    std::vector<std::pair<GenEnd, bool>> plan;  // each pass: how it ends, whether it carries `given`
    if (r >= 2 && r < 42) plan = {{GenEnd::RowFails, false}, {GenEnd::Pass, true}};
    else if (r < 52) plan = {{GenEnd::Rework, false}};
    else if (r < 62 && g.download) plan = {{GenEnd::DownloadFails, false}, {GenEnd::Pass, false}};
    else if (r < 65) plan = {{GenEnd::Esc, false}, {GenEnd::Pass, true}};
    else if (r < 67) plan = {{GenEnd::NameFails, false}};
    else plan = {{GenEnd::Pass, false}};
    if (gen_rand() % 5000 == 0) plan.insert(plan.begin(), {GenEnd::Kill, false});
    for (auto [how, carries] : plan) {
        if (g.left <= 0) return true;
        if (g.run_passes >= 700 && !gen_next_run(g, err)) return false;
        // A download only comes before a unit's first write, not before its re-test.
        bool dl = g.download;
        if (carries) g.download = false;
        bool ok = gen_pass(g, carries ? given : temp, given, !carries, how, err);
        g.download = dl;
        if (!ok) return false;
        g.left--;
        g.run_passes++;
    }
    return true;
}

int bench_make_store(long passes, const char *path) {
    // Written where a sync costs nothing (a memory file system), then moved to its place:
    // the writer is the station's own, with synchronous=FULL, so only the place unsyncs it.
    const char *tmpdir = getenv("BENCH_GEN_DIR");
    std::string part =
        std::string(tmpdir && *tmpdir ? tmpdir : "/dev/shm") + "/qc-make-store-" + std::to_string(getpid()) + ".db";
    for (const char *suffix : {"", "-wal", "-shm", "-live"}) unlink((part + suffix).c_str());
    GenLine g;
    g.path = part.c_str();
    g.left = passes;
    std::vector<unsigned char> image(524288, 0x5A);
    g.sha = rec_sha256(image.data(), image.size());
    rec_test_clock(gen_clock);
    RecError err;
    double t0 = now_ms();
    bool ok = gen_run_begin(g, &err);
    while (ok && g.left > 0) ok = gen_board(g, &err);
    ok = ok && rec_run_end(0, &err);
    rec_close();
    rec_test_clock(nullptr);
    if (!ok) {
        fprintf(stderr, "bench_records: %s\n", err.text);
        return 1;
    }
    for (const char *suffix : {"-wal", "-shm", "-live"}) unlink((std::string(path) + suffix).c_str());
    std::error_code ec;
    std::filesystem::rename(part, path, ec);
    if (ec) {  // another file system: copy
        ec.clear();
        std::filesystem::copy_file(part, path, std::filesystem::copy_options::overwrite_existing, ec);
    }
    for (const char *suffix : {"", "-wal", "-shm", "-live"}) unlink((part + suffix).c_str());
    if (ec) {
        fprintf(stderr, "bench_records: cannot move the store to %s: %s\n", path, ec.message().c_str());
        return 1;
    }
    printf("%ld passes written to %s in %.1f s\n", passes, path, (now_ms() - t0) / 1000);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::string(argv[1]) == "--make-store") {
        long n = argc == 4 ? atol(argv[2]) : 0;
        if (n < 1) {
            fprintf(stderr, "usage: bench_records --make-store N FILE\n");
            return 2;
        }
        return bench_make_store(n, argv[3]);
    }
    int records = argc > 1 ? atoi(argv[1]) : 200;
    if (records < 1) records = 200;
    const char *dir = getenv("BENCH_RECORDS_DIR");
    std::string path = std::string(dir && *dir ? dir : ".") + "/bench_records.db";
    for (const char *suffix : {"", "-wal", "-shm", "-live"}) unlink((path + suffix).c_str());
    RecError err;
    RecRun run;
    run.argv = {"qcstation", "1", "5", "3", "5", "10", "1", "02A0", "000000", "FFFFFF", "2", "D"};
    run.phase = 2;
    if (!rec_open(path.c_str(), &err) || !rec_run_begin(run, &err)) {
        fprintf(stderr, "bench_records: %s\n", err.text);
        return 1;
    }
    std::vector<unsigned char> image(524288, 0x5A);
    double t0 = now_ms();
    RecSha256 sha = rec_sha256(image.data(), image.size());
    double sha_ms = now_ms() - t0;
    std::vector<double> each;
    for (int i = 0; i < records; i++) {
        double start = now_ms();
        if (!one_record(i, sha, &err)) {
            fprintf(stderr, "bench_records: %s\n", err.text);
            return 1;
        }
        each.push_back(now_ms() - start);
    }
    rec_close();
    std::sort(each.begin(), each.end());
    double median = each[each.size() / 2], worst = each.back();
    double p99 = each[std::min(each.size() - 1, each.size() * 99 / 100)];
    printf("RESULT record_ms=%.3f p99_ms=%.3f max_ms=%.3f commit_ms=%.3f sha256_ms=%.3f\n", median, p99, worst,
           median / 8, sha_ms);
    printf(
        "one record (8 commits, each synced): median %.2f ms, 99th percentile %.2f ms, "
        "worst %.2f ms over %d records in %s\n",
        median, p99, worst, records, path.c_str());
    printf("SHA-256 of a 512 KiB firmware image: %.2f ms\n", sha_ms);
    for (const char *suffix : {"", "-wal", "-shm", "-live"}) unlink((path + suffix).c_str());
    return 0;
}
