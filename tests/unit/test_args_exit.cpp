// The real qcstation binary's ends before any tester is found: no network, a bad
// hexadecimal MAC argument, a malformed environment value. Each runs as a subprocess.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// Runs qcstation with the arguments and extra environment entries, standard input from
// /dev/null and both outputs into files of dir. A run that hangs is killed and fails.
Outcome run_station(const std::string &dir, const std::vector<std::string> &args, const std::vector<std::string> &env) {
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
        argv.push_back(const_cast<char *>(QCSTATION_BIN));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(QCSTATION_BIN, argv.data());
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
        EXPECT_NE(o.out.find("\nIPX driver not exist !\n"), std::string::npos) << o.out;
        EXPECT_NE(o.err.find("no-switch-here"), std::string::npos) << "stderr names the cause: " << o.err;
    }
}

// Without the capability for raw frames the message stays the same, and one line on
// standard error says why and how to grant it.
TEST_F(StationExit, RawSocketRefusedNamesTheCauseAndTheRemedy) {
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);  // the unprivileged run writes its outputs there
    pid_t pid = fork();
    if (pid == 0) {
        // As root the test drops to an unprivileged user first; as anyone else it already is.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        Outcome o = run_station(dir, {}, env("lo"));
        bool ok = o.status == 1 && o.out.find("\nIPX driver not exist !\n") != std::string::npos &&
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
    EXPECT_NE(o.out.find("keys are read from a terminal"), std::string::npos) << o.out << o.err;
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
    EXPECT_NE(o.out.find("IPX driver not exist !"), std::string::npos) << o.out;
}
