// The cost of one production record: a pass with a firmware transfer, a MAC write and a
// factory reset journaled, eight table rows and its end, every commit synced to the disk.
// The store lies in BENCH_RECORDS_DIR (default: the working directory), as a station's does.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char **argv) {
    int records = argc > 1 ? atoi(argv[1]) : 200;
    // Text that is not a number becomes 0 and so 200; at least one record is needed, as the
    // statistics index into the list of times.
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
    // Hashed once, outside the timed loop, so the time per record does not include it.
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
    // With 200 records this is index 198, the second largest time; the median is index 100.
    double p99 = each[std::min(each.size() - 1, each.size() * 99 / 100)];
    // commit_ms shares the median among eight commits: the pass's begin, a begin and an end for
    // three steps, and the pass's end.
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
