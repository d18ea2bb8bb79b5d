// Two stations on one store, the ledger guard on, scanning one label for their units at
// the same instant, round after round: of each pair exactly one writes the address and the
// other is refused as a lone station would be; no address is ever written twice.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_fixture.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/store_probe.h"
#include "tests/support/testenv.h"
#include "tests/support/tmux_harness.h"

namespace {

constexpr double RATE = 40;
constexpr int ROUNDS = 8;
const char *const REFUSAL = "MAC Address Used Before !";

struct Line {
    SimFixture sim;
    TmuxSession s;
};

class GuardRace : public E2EFixture {
protected:
    GuardRace() : E2EFixture("guardrace", RATE) {}
    void TearDown() override {
        for (Line &l : lines) {
            tmux_kill(&l.s);
            sim_stop(&l.sim);
        }
        E2EFixture::TearDown();
    }
    void start_line(Line *l, char tag) {
        std::string units = "[tester]\nfw = 2.20\nfast = 1\nports = P\n";
        for (int i = 0; i < ROUNDS; i++) {
            char mac[13];
            snprintf(mac, sizeof mac, "00FF00%c0%04d", tag, i);
            units += std::string("[unit]\nmac = ") + mac + "\n";
        }
        std::string err;
        ASSERT_TRUE(sim_start(&l->sim, units, RATE, &err, {"--auto"})) << err;
        std::vector<std::string> env = {"QCSTATION_NET=" + l->sim.locator,
                                        "QCSTATION_CLOCK_RATE=" + std::to_string((int)RATE),
                                        "QCSTATION_RECORDS=" + dir + "/records.db", "QCSTATION_LEDGER_GUARD=1"};
        ASSERT_TRUE(tmux_start(&l->s, "cd " + dir + " && " QCSTATION_BIN " 1 0 0 0 0 0 02A0 000000 FFFFFF 2 d", env,
                               tag == 'A' ? "stationa" : "stationb"));
    }
    void wait_on(const Line &l, const std::string &text, int row, int col) {
        TmuxScreen scr;
        ASSERT_TRUE(tmux_wait_text(l.s, text, row, col, WAIT, &scr)) << text << "\n" << tmux_capture(l.s);
    }
    // What the station shows once its pass has gone past the guard: refused, or tested
    // with `label` (the screen of the pass before stays until the new pass clears it).
    bool refused(const Line &l, const char *label) {
        std::string shown;
        for (int i = 0; i < 12; i += 2) shown += std::string(i ? " " : "") + label[i] + label[i + 1];
        TmuxScreen scr;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(WAIT);
        while (std::chrono::steady_clock::now() < end) {
            if (tmux_read_screen(l.s, &scr)) {
                if (tmux_row_text(scr, 15, 20, 25) == REFUSAL) return true;
                if (tmux_row_text(scr, 24, 23, 8) == "ESC:Exit" && tmux_row_text(scr, 16, 33, 3) == "OOO" &&
                    tmux_row_text(scr, 3, 21, 17) == shown)
                    return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "neither refused nor tested\n" << tmux_capture(l.s);
        return false;
    }
    Line lines[2];
};

}  // namespace

TEST_F(GuardRace, OfTwoStationsProposingOneAddressAtOnceExactlyOneWritesIt) {
    // With the download on, the guard's check comes before the whole transfer and the
    // write after it: the widest window two stations could meet in.
    ASSERT_TRUE(sim_write_fwimage(dir + "/fw.bin"));
    for (int i = 0; i < 2; i++) ASSERT_NO_FATAL_FAILURE(start_line(&lines[i], i == 0 ? 'A' : 'B'));
    for (Line &l : lines) {
        ASSERT_NO_FATAL_FAILURE(wait_on(l, "QC Tester : Phase 2", 24, 60));
        ASSERT_TRUE(tmux_send_keys(l.s, {"Space"}));
        ASSERT_NO_FATAL_FAILURE(wait_on(l, "Please input file name of firmware : ", 5, 10));
        ASSERT_TRUE(tmux_send_keys(l.s, {"fw.bin", "Enter"}));
        ASSERT_NO_FATAL_FAILURE(wait_on(l, "Waiting for Testing Print Server . . .", 10, 15));
    }
    std::map<std::string, int> winners;
    for (int round = 0; round < ROUNDS; round++) {
        char label[13], own[2][13];
        snprintf(label, sizeof label, "02A0B1%06d", round);
        for (int i = 0; i < 2; i++) snprintf(own[i], sizeof own[i], "02A0C%d%06d", i, round);
        // Both scans leave at once: one thread a station.
        std::thread a([&] { EXPECT_TRUE(tmux_send_literal(lines[0].s, std::string(label) + "\r")); });
        std::thread b([&] { EXPECT_TRUE(tmux_send_literal(lines[1].s, std::string(label) + "\r")); });
        a.join();
        b.join();
        bool was_refused[2];
        for (int i = 0; i < 2; i++) was_refused[i] = refused(lines[i], label);
        ASSERT_NE(was_refused[0], was_refused[1]) << "round " << round << ": exactly one of the two is refused";
        int loser = was_refused[0] ? 0 : 1;
        winners[was_refused[0] ? "B" : "A"]++;
        ASSERT_TRUE(tmux_send_keys(lines[loser].s, {"x"}));
        ASSERT_NO_FATAL_FAILURE(wait_on(lines[loser], "Waiting for BARCODE input . . .", 10, 10));
        ASSERT_TRUE(tmux_send_literal(lines[loser].s, std::string(own[loser]) + "\r"));
        ASSERT_FALSE(refused(lines[loser], own[loser])) << "its own address goes through";
    }
    for (Line &l : lines) {
        ASSERT_TRUE(tmux_send_keys(l.s, {"Escape"}));
        int status = -1;
        ASSERT_TRUE(tmux_wait_exit(l.s, WAIT, &status)) << tmux_capture(l.s);
        EXPECT_EQ(status, 0);
    }

    // What the two testers wrote: every address once, each shared label by one station.
    std::map<std::string, int> written;
    for (Line &l : lines)
        for (const std::string &w : sim_setmacs(&l.sim))
            if (w.rfind("flag=1 ", 0) == 0) written[w]++;  // the download's flag 0 writes nothing
    EXPECT_EQ(written.size(), 2u * ROUNDS);
    for (const auto &[w, n] : written) EXPECT_EQ(n, 1) << w << " written " << n << " times";
    StoreView v = store_read(dir + "/records.db");
    ASSERT_EQ(v.error, "");
    std::map<std::string, int> ledger;
    for (const RecLedgerEntry &e : v.ledger) ledger[store_mac(e.address)]++;
    EXPECT_EQ(ledger.size(), 2u * ROUNDS);
    for (const auto &[a, n] : ledger) EXPECT_EQ(n, 1) << a << " in the ledger " << n << " times";
    EXPECT_EQ(store_sql(dir + "/records.db", "SELECT count(*) FROM steps WHERE state = 'reserved'"), "0");
    // The record names the address finally given, the refused one in its events.
    for (const RecPass &p : v.passes) {
        if (!p.steps.empty()) {
            EXPECT_EQ(store_mac(p.new_address), store_mac(p.tested)) << p.record_id;
        }
    }
    RecordProperty("winners_A", winners["A"]);
    RecordProperty("winners_B", winners["B"]);
}
