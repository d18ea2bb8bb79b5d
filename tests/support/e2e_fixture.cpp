// The shared fixture of the end-to-end tests.
#include "tests/support/e2e_fixture.h"

#include "tests/support/testenv.h"

// Gives each test a temporary folder, a tmux session and a simulator, all held as members that the
// helpers share. SetUp makes only the folder, so a test calls start_sim itself, and TearDown ends
// the processes before it removes the folder they may still use. A fatal assertion inside a helper
// returns from that helper only, not from the test that called it.
void E2EFixture::SetUp() {
    ASSERT_TRUE(tmux_available()) << "tmux is needed: scripts/install-deps.sh installs it";
    dir = test_tmpdir(folder_tag);
    ASSERT_FALSE(dir.empty());
}

void E2EFixture::TearDown() {
    tmux_kill(&s);
    sim_stop(&sim);
    test_rmtree(dir);
}

void E2EFixture::start_sim(const std::string &scenario, bool auto_attach) {
    std::string err;
    std::vector<std::string> extra;
    if (auto_attach) extra.push_back("--auto");
    ASSERT_TRUE(sim_start(&sim, scenario, rate, &err, extra)) << err;
}

void E2EFixture::wait(const std::string &text, int row, int col, TmuxScreen *scr) {
    TmuxScreen local;
    // A caller that doesn't need the screen passes null, and the local one takes its place.
    TmuxScreen *out = scr ? scr : &local;
    ASSERT_TRUE(tmux_wait_text(s, text, row, col, WAIT, out))
        << "\"" << text << "\" not at " << row << "," << col << "\n"
        << tmux_capture(s);
}

void E2EFixture::keys(const std::vector<std::string> &k) { ASSERT_TRUE(tmux_send_keys(s, k)); }

void E2EFixture::wait_banner(bool pass, TmuxScreen *scr) {
    if (pass) wait("OOO", 16, 33, scr);
    else wait("FFFFF   A    III  L     U   U  RRRR   EEEEE", 16, 18, scr);
    wait("ESC:Exit", 24, 23, scr);  // the decision's key line, with SPACE or BARCODE
}

void E2EFixture::expect_exit(int expected) {
    int status = -1;
    ASSERT_TRUE(tmux_wait_exit(s, WAIT, &status)) << tmux_capture(s);
    EXPECT_EQ(status, expected);
}

int E2EFixture::count(const std::vector<std::string> &pieces) { return (int)sim_log_lines(&sim, pieces).size(); }
