// What the end-to-end tests of the station share: a folder of their own, qcsim on a hub
// of its own, the station in tmux, and waits that stop a test with the screen shown.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sim_fixture.h"
#include "tests/support/tmux_harness.h"

class E2EFixture : public ::testing::Test {
protected:
    static constexpr double WAIT = 40;  // seconds: a generous bound for any one screen to appear

    // tag names the folder; rate is the clock rate of qcsim and of the station.
    E2EFixture(const char *tag, double rate) : folder_tag(tag), rate(rate) {}
    void SetUp() override;
    void TearDown() override;
    // qcsim with the whole scenario text; --auto attaches the units by themselves.
    void start_sim(const std::string &scenario, bool auto_attach);
    // Waits for text at a place (row -1: anywhere).
    void wait(const std::string &text, int row, int col, TmuxScreen *scr = nullptr);
    void keys(const std::vector<std::string> &k);
    // Polls the dump until pred holds; false after WAIT seconds.
    template <typename Pred>
    bool wait_for(Pred pred, TmuxScreen *scr) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(WAIT);
        while (std::chrono::steady_clock::now() < end) {
            if (tmux_read_screen(s, scr) && pred(*scr)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The decision after a test, with the banner of the expected kind drawn.
    void wait_banner(bool pass, TmuxScreen *scr);
    void expect_exit(int expected);
    // qcsim's log lines that hold every piece.
    int count(const std::vector<std::string> &pieces);

    const char *folder_tag;
    double rate;
    SimFixture sim;
    TmuxSession s;
    std::string dir;
};
