// Training as its documents tell it: `make demo` on a network path of its own from
// QCSTATION_NET, and the README's example of qcsim beside the station, pasted into one
// terminal, with qcsim's log kept off the station's screen. Each runs for a few seconds in
// tmux on a private network path, never /tmp/qcnet.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "tests/support/testenv.h"
#include "tests/support/tmux_harness.h"

namespace {

constexpr double WAIT_S = 30;  // for a screen to appear on a busy machine

bool tr_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The folder that holds the programs built for the tests (qcsim beside qcstation).
std::string tr_build_dir() {
    const std::string bin = QCSTATION_BIN;
    return bin.substr(0, bin.rfind('/'));
}

std::string tr_replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// A qcsim log line ("[    10.154] tester RX 0800/0003 ..."), anywhere in what the terminal shows.
bool tr_shows_log_line(const std::string &pane) {
    static const std::regex line(R"(\[ *[0-9]+\.[0-9]{3}\] (tester|unit[0-9]+|fixture|control|device[0-9]+) )");
    return std::regex_search(pane, line);
}

// Waits until the pane, or the file when one is named, shows the text.
bool tr_wait_pane(const TmuxSession &s, const std::string &text, double timeout_s, const std::string &file = "") {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
         std::chrono::steady_clock::now() < end;) {
        if (tmux_capture(s).find(text) != std::string::npos) return true;
        if (!file.empty() && test_read_file(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The lines of the README's training example: the first indented qcsim command that runs
// in the background in the section on qcsim, and the station's line after it.
std::vector<std::string> tr_readme_example() {
    const std::string readme = test_read_file(QC_SOURCE_DIR "/README.md");
    size_t at = readme.find("\n## qcsim\n");
    if (at == std::string::npos) return {};
    std::vector<std::string> lines;
    for (size_t p = at + 1, nl; (nl = readme.find('\n', p)) != std::string::npos; p = nl + 1) {
        const std::string l = readme.substr(p, nl - p);
        if (lines.empty() && l.rfind("    ", 0) == 0 && l.find("qcsim ") != std::string::npos &&
            l.find(" &") != std::string::npos)
            lines.push_back(l.substr(4));
        else if (!lines.empty())
            return l.rfind("    ", 0) == 0 ? std::vector<std::string>{lines[0], l.substr(4)}
                                           : std::vector<std::string>{};
    }
    return {};
}

// What one run of the example left: the pane while the station's start screen stood and
// after the station and qcsim had ended, and qcsim's log file.
struct TrRun {
    std::string during, after, log_file;
    int status = -1;
};

// Types the two lines into an interactive shell in one tmux pane, in a folder of their own
// and on a private network (qcsim's --net and QCSTATION_NET), the station's line once
// qcsim is ready, as someone following the example does (pasted at once, the station can
// start before qcsim's hub is there); leaves the start screen with ESC and ends qcsim by
// its process id.
void tr_run_example(const std::vector<std::string> &example, TrRun *out) {
    const std::string dir = test_tmpdir("training");
    ASSERT_FALSE(dir.empty());
    std::string sim = tr_replace_all(example[0], "build/release/", tr_build_dir() + "/");
    sim = tr_replace_all(sim, "sim/scenarios/", QC_SOURCE_DIR "/sim/scenarios/");
    sim.insert(sim.find("qcsim ") + 6, "--net hub://" + dir + "/net ");
    const std::string station = tr_replace_all(example[1], "build/release/", tr_build_dir() + "/");
    TmuxSession s;
    ASSERT_TRUE(tmux_start(
        &s, "cd " + dir,
        {"QCSTATION_NET=vde://" + dir + "/net", "QCSTATION_RECORDS=" + dir + "/t.db", "QCSTATION_CLOCK_RATE=10"},
        "training", true));
    const bool ready =
        tmux_send_literal(s, sim + "\r") && tr_wait_pane(s, "fixture EVENT ready", WAIT_S, dir + "/qcsim.log");
    const bool up = ready && tmux_send_literal(s, station + "; echo station ended $?\r") &&
                    tmux_wait_text(s, "QC Tester : Phase 1", 24, 60, WAIT_S);
    // qcsim has logged the tester's answers by now; its writes reach the file or the
    // terminal within 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out->during = tmux_capture(s);
    const bool left = up && tmux_send_keys(s, {"Escape"}) && tr_wait_pane(s, "station ended ", WAIT_S);
    std::smatch m;
    out->after = tmux_capture(s);
    if (std::regex_search(out->after, m, std::regex("station ended ([0-9]+)"))) out->status = std::stoi(m[1]);
    // Printed after qcsim's last line: once the pane shows it, it shows everything before.
    const bool ended = left && tmux_send_literal(s, "kill $! && wait $!; echo training example $((6 * 7))\r") &&
                       tr_wait_pane(s, "training example 42", WAIT_S);
    out->after = tmux_capture(s);
    out->log_file = test_read_file(dir + "/qcsim.log");
    tmux_kill(&s);
    test_rmtree(dir);
    ASSERT_TRUE(ready) << "qcsim did not start\n" << out->during;
    ASSERT_TRUE(up) << "the station did not find qcsim's tester\n" << out->during;
    ASSERT_TRUE(left) << "the station did not end after ESC\n" << out->after;
    ASSERT_TRUE(ended) << "qcsim did not end\n" << out->after;
}

}  // namespace

// Every qcsim command of the README and the man pages that starts a simulator beside the
// station (in the background of the same terminal) sends its log to a file.
TEST(Training, EveryBackgroundQcsimOfTheDocumentsLogsToAFile) {
    int found = 0;
    for (const char *doc :
         {QC_SOURCE_DIR "/README.md", QC_SOURCE_DIR "/man/qcsim.1", QC_SOURCE_DIR "/man/qcstation.1"}) {
        const std::string text = tr_replace_all(test_read_file(doc), "\\-", "-");
        ASSERT_FALSE(text.empty()) << doc;
        for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1) {
            const std::string l = text.substr(p, nl - p);
            static const std::regex background(R"(^\s*(\S*/)?qcsim .*&\s*$)");
            if (!std::regex_search(l, background)) continue;
            found++;
            static const std::regex to_file(R"(--log \S|2>\s*\S)");
            EXPECT_TRUE(std::regex_search(l, to_file)) << doc << ": " << l;
        }
    }
    EXPECT_GE(found, 3) << "the README's and both man pages' training examples";
}

// The README's example, pasted into one terminal: qcsim's log goes to its file and not a
// line of it to the terminal, while the station runs or after. The same lines without
// "--log qcsim.log" show the log on the terminal, so the check can see one.
TEST(Training, ReadmeExampleKeepsQcsimLogOffTheScreen) {
    ASSERT_TRUE(tmux_available()) << "tmux is needed: scripts/install-deps.sh installs it";
    const std::vector<std::string> example = tr_readme_example();
    ASSERT_EQ(example.size(), 2u) << "no training example under \"## qcsim\" in README.md";
    ASSERT_NE(example[0].find(" --log qcsim.log"), std::string::npos) << example[0];
    ASSERT_NE(example[1].find("qcstation "), std::string::npos) << example[1];

    TrRun run;
    ASSERT_NO_FATAL_FAILURE(tr_run_example(example, &run));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(tr_shows_log_line(run.during)) << run.during;
    EXPECT_FALSE(tr_shows_log_line(run.after)) << run.after;
    EXPECT_NE(run.log_file.find(" tester TX "), std::string::npos) << "qcsim's log file:\n" << run.log_file;
    EXPECT_NE(run.log_file.find("fixture EVENT stopped"), std::string::npos) << run.log_file;

    TrRun bare;
    ASSERT_NO_FATAL_FAILURE(tr_run_example({tr_replace_all(example[0], " --log qcsim.log", ""), example[1]}, &bare));
    EXPECT_TRUE(tr_shows_log_line(bare.after)) << bare.after;
}

// `make demo` with QCSTATION_NET set: qcsim makes its hub at that path and the station
// finds its tester there; the demo leaves nothing of the hub behind.
TEST(Training, DemoRunsOnTheNetworkOfQcstationNet) {
    ASSERT_TRUE(tmux_available()) << "tmux is needed: scripts/install-deps.sh installs it";
    const std::string dir = test_tmpdir("demonet");
    ASSERT_FALSE(dir.empty());
    const std::string hub = dir + "/net";
    TmuxSession s;
    ASSERT_TRUE(tmux_start(&s, QC_SOURCE_DIR "/scripts/demo.sh " + tr_build_dir(),
                           {"QCSTATION_NET=vde://" + hub, "QCSTATION_RECORDS=" + dir + "/demo.db"}, "demo", true));
    const bool asked = tr_wait_pane(s, "Press Enter to start.", WAIT_S);
    const bool hub_up = tr_exists(hub);
    const bool up = asked && tmux_send_keys(s, {"Enter"}) && tmux_wait_text(s, "QC Tester : Phase 1", 24, 60, WAIT_S);
    int status = -1;
    const bool ended = up && tmux_send_keys(s, {"Escape"}) && tmux_wait_exit(s, WAIT_S, &status);
    const std::string pane = tmux_capture(s);
    tmux_kill(&s);
    const bool hub_left = tr_exists(hub);
    test_rmtree(dir);
    ASSERT_TRUE(asked) << pane;
    EXPECT_TRUE(hub_up) << "qcsim made no hub at " << hub;
    ASSERT_TRUE(up) << "the station did not find the demo's tester on vde://" << hub << "\n" << pane;
    ASSERT_TRUE(ended) << pane;
    EXPECT_EQ(status, 0) << pane;
    EXPECT_FALSE(hub_left) << "the demo's qcsim left its hub behind";
}
