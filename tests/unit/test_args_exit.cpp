// The real qcstation binary's ends before any tester is found: no network, a bad
// hexadecimal MAC argument, a malformed environment value. Each runs as a subprocess.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"

namespace {

struct Outcome {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out, err;
};

// Runs qcstation (bin) with the arguments and extra environment entries, standard input
// from /dev/null and both outputs into files of dir. A run that hangs is killed and fails.
Outcome run_station(const std::string &dir, const std::vector<std::string> &args, const std::vector<std::string> &env,
                    const char *bin = QCSTATION_BIN) {
    std::string outp = dir + "/stdout", errp = dir + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const char *name : {"QCSTATION_NET", "QCSTATION_FRAME", "QCSTATION_NETWORK", "QCSTATION_NODE",
                                 "QCSTATION_CLOCK_RATE", "QCSTATION_SCREEN_DUMP"})
            unsetenv(name);
        setenv("QCSTATION_RECORDS", (dir + "/records.db").c_str(), 1);
        for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(bin));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin, argv.data());
        _exit(127);
    }
    Outcome o;
    int wst = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &wst, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wst, 0);
            ADD_FAILURE() << "qcstation did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(wst)) o.status = WEXITSTATUS(wst);
    o.out = test_read_file(outp);
    o.err = test_read_file(errp);
    return o;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct StationExit : ::testing::Test {
    std::string dir;
    void SetUp() override { dir = test_tmpdir("exit"); }
    void TearDown() override { test_rmtree(dir); }
    std::string dump() const { return dir + "/screen.txt"; }
    std::vector<std::string> env(const std::string &net) const {
        return {"QCSTATION_NET=" + net, "QCSTATION_SCREEN_DUMP=" + dump()};
    }
};

}  // namespace

TEST_F(StationExit, NoNetworkEndsWithStatusOneAndItsMessage) {
    // A VDE switch folder that does not exist: the frame pipe cannot be opened.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"0", "1", "0", "1", "1", "0", "0", "0", "0", "1"}}) {
        Outcome o = run_station(dir, args, env("vde://" + dir + "/no-switch-here"));
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("\nIPX driver not exist !\n"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "") << "every message goes to standard error";
        EXPECT_NE(o.err.find("no-switch-here"), std::string::npos) << "stderr names the cause: " << o.err;
    }
}

// Without the capability for raw frames the message stays the same, and one line on
// standard error says why and how to grant it.
TEST_F(StationExit, RawSocketRefusedNamesTheCauseAndTheRemedy) {
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);  // the unprivileged run writes its outputs there
    // The build tree may stand in a folder that user cannot enter (a clone in root's home).
    const std::string &bin = test_public_copy(QCSTATION_BIN);
    ASSERT_FALSE(bin.empty());
    pid_t pid = fork();
    if (pid == 0) {
        // As root the test drops to an unprivileged user first; as anyone else it already is.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        Outcome o = run_station(dir, {}, env("lo"), bin.c_str());
        bool ok = o.status == 1 && o.err.find("\nIPX driver not exist !\n") != std::string::npos &&
                  o.err.find("permission denied") != std::string::npos &&
                  o.err.find("interface lo") != std::string::npos &&
                  o.err.find("setcap cap_net_raw+ep") != std::string::npos;
        if (!ok) std::fprintf(stderr, "status %d\nout: %s\nerr: %s\n", o.status, o.out.c_str(), o.err.c_str());
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// The screen stays as it was and the status is 255; one line on standard error names the
// argument (it once said nothing at all).
TEST_F(StationExit, BadHexMacArgumentEndsWith255LeavesTheScreenAloneAndNamesIt) {
    struct Case {
        std::vector<std::string> args;
        const char *line;
    };
    const Case bad[] = {{{"0", "1", "0", "1", "1", "0", "02A0", "00000", "FFFFFF", "2"},
                         "qcstation: argument 8 \"00000\": not 6 hexadecimal digits\n"},
                        {{"0", "1", "0", "1", "1", "0", "02A0", "000000", "ffffgf", "2"},
                         "qcstation: argument 9 \"ffffgf\": not 6 hexadecimal digits\n"},
                        {{"0", "1", "0", "1", "1", "0", "0x20", "000000", "FFFFFF", "2"},
                         "qcstation: argument 7 \"0x20\": not hexadecimal digits\n"}};
    for (const auto &c : bad) {
        // The network is unusable too: the arguments are judged before anything else.
        Outcome o = run_station(dir, c.args, env("vde://" + dir + "/no-switch-here"));
        EXPECT_EQ(o.status, 255) << c.line;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.line);
        EXPECT_FALSE(exists(dump())) << "the screen was touched";
        EXPECT_FALSE(exists(dir + "/records.db")) << "the store was opened";
    }
}

// A sole --help prints the usage and ends with 0, as --version does: no store, no screen.
TEST_F(StationExit, SoleHelpArgumentPrintsTheUsageAndTouchesNothing) {
    Outcome o = run_station(dir, {"--help"}, env("vde://" + dir + "/no-switch-here"));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("usage: qcstation BARCODE FDELAY SWDELAY UTPDELAY FACTORYWAIT CHECKNAME MACHEAD LOWMAC "
                          "HIGHMAC PHASE [OPTIONS]\n",
                          0),
              0u)
        << o.out;
    EXPECT_NE(o.out.find("OPTIONS      letters, any case: D downloads"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(exists(dir + "/records.db")) << "the store was opened";
    EXPECT_FALSE(exists(dump()));
}

TEST_F(StationExit, MalformedEnvironmentValueEndsWithStatusOne) {
    // Rates the clock cannot keep: 1e-12 overflowed its arithmetic, 1e-9 froze the station.
    const char *bad[] = {"QCSTATION_CLOCK_RATE=fast",  "QCSTATION_CLOCK_RATE=1e-12", "QCSTATION_CLOCK_RATE=1e-9",
                         "QCSTATION_CLOCK_RATE=0.009", "QCSTATION_CLOCK_RATE=1001",  "QCSTATION_CLOCK_RATE=inf",
                         "QCSTATION_CLOCK_RATE=nan",   "QCSTATION_FRAME=TOKEN_RING", "QCSTATION_NODE=0251430000",
                         "QCSTATION_NETWORK=xyz"};
    for (const char *entry : bad) {
        std::vector<std::string> e = env("vde://" + dir + "/no-switch-here");
        e.push_back(entry);
        Outcome o = run_station(dir, {}, e);
        std::string name(entry, std::string(entry).find('='));
        EXPECT_EQ(o.status, 1) << entry;
        EXPECT_NE(o.err.find(name), std::string::npos) << "stderr does not name " << name << ": " << o.err;
        EXPECT_EQ(o.out.find("IPX driver"), std::string::npos) << entry;
        EXPECT_FALSE(exists(dump())) << entry;
    }
}

TEST_F(StationExit, WithoutATerminalTheStationSaysSoInsteadOfWaitingForKeys) {
    // The tester answers, so the station gets as far as its first key read.
    SimFixture sim;
    std::string err;
    ASSERT_TRUE(sim_start(&sim, "", 10, &err)) << err;
    Outcome o = run_station(dir, {}, {"QCSTATION_NET=" + sim.locator, "QCSTATION_CLOCK_RATE=10"});
    sim_stop(&sim);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("keys are read from a terminal"), std::string::npos) << o.out << o.err;
    EXPECT_EQ(o.out, "") << "every message goes to standard error";
    // The run it began is closed, with the status it ended with.
    EXPECT_EQ(
        test_run({"sqlite3", dir + "/records.db", "SELECT ended_utc_ms > 0, exit_status FROM runs"}, nullptr, true),
        "1|1\n");
}

// A sole --version answers and ends before anything else: no store, no screen, no
// network. With other arguments beside it, it is no option (the positions are read).
TEST_F(StationExit, SoleVersionArgumentAnswersAndTouchesNothing) {
    Outcome o = run_station(dir, {"--version"}, env("vde://" + dir + "/no-switch-here"));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("qcstation ", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(exists(dir + "/records.db")) << "the store was opened";
    EXPECT_FALSE(exists(dump()));

    o = run_station(dir, {"--version", "1"}, env("vde://" + dir + "/no-switch-here"));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("IPX driver not exist !"), std::string::npos) << o.err;
}

// The terminal goes away under a station waiting at its start screen: its pty closed, with
// the hang-up signal that brings, and with that signal blocked, so that only the end of
// the input tells. Either way the station ends as SIGHUP ends it: the run's record closed
// with 128 + SIGHUP, then dead of the signal.
TEST_F(StationExit, ALostTerminalEndsTheStationAsAHangUp) {
    SimFixture sim;
    std::string err;
    ASSERT_TRUE(sim_start(&sim, "", 10, &err)) << err;
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "SIGHUP blocked" : "SIGHUP delivered");
        std::remove(dump().c_str());
        std::remove((dir + "/records.db").c_str());
        std::string store = dir + "/records.db", screen = dump(), net = "QCSTATION_NET=" + sim.locator;
        winsize ws{25, 80, 0, 0};
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (blocked) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGHUP);
                sigprocmask(SIG_BLOCK, &set, nullptr);
            }
            setenv("TERM", "xterm", 1);
            setenv("QCSTATION_RECORDS", store.c_str(), 1);
            setenv("QCSTATION_SCREEN_DUMP", screen.c_str(), 1);
            setenv("QCSTATION_CLOCK_RATE", "10", 1);
            putenv(const_cast<char *>(net.c_str()));
            execl(QCSTATION_BIN, QCSTATION_BIN, (char *)nullptr);
            _exit(127);
        }
        // Whatever the station writes is read away, so it never waits on a full pty.
        fcntl(master, F_SETFL, O_NONBLOCK);
        char sink[4096];
        bool up = false;
        for (int i = 0; i < 3000 && !up; ++i) {
            while (read(master, sink, sizeof sink) > 0) {}
            up = test_read_file(screen).find("SPACE:Continue") != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(up) << "the start screen did not come: " << test_read_file(screen);
        close(master);
        int wst = 0;
        for (int i = 0; i < 1000 && waitpid(pid, &wst, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(pid, &wst, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &wst, 0);
            ADD_FAILURE() << "the station kept running without its terminal";
            continue;
        }
        EXPECT_TRUE(WIFSIGNALED(wst) && WTERMSIG(wst) == SIGHUP) << "status " << wst;
        EXPECT_EQ(test_run({"sqlite3", store, "SELECT ended_utc_ms > 0, exit_status FROM runs"}, nullptr, true),
                  "1|" + std::to_string(128 + SIGHUP) + "\n");
    }
    sim_stop(&sim);
}
