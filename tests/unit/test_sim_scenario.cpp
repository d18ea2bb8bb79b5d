// qcsim's scenario parser through `qcsim --check`: what a file sets up, and the message
// (with file and line) for each kind of malformed line.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <string>

#include "tests/support/testenv.h"

namespace {

struct CheckResult {
    int status;
    std::string out;  // standard output and error together
};

CheckResult run_check(const std::string &scenario) {
    std::string dir = test_tmpdir("simscen");
    std::string path = dir + "/s.ini";
    test_write_file(path, scenario);
    std::string cmd = std::string(QCSIM_BIN) + " --check --scenario " + path + " 2>&1";
    CheckResult r{-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (p) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        r.status = pclose(p);
    }
    // The file name in messages is the temporary one; tests look at "s.ini:LINE:".
    test_rmtree(dir);
    return r;
}

TEST(SimScenario, ValidFileSetsUpEveryDevice) {
    CheckResult r = run_check(
        "# line engineers' set-up\n"
        "seed = 7\n"
        "[tester]\n"
        "fw = 2.10b\n"
        "bnc = 1\n"
        "fast = 0\n"
        "ports = P S U   # three printer ports\n"
        "numofport = 6\n"
        "[device]\n"
        "name = RIRIDU970\\x01\n"
        "[unit]\n"
        "mac = 00-FF-12-34-56-78\n"
        "label = 02A0B1C2D3E4\n"
        "model = PS-2000\n"
        "fw = 1.33\n"
        "status = 1\n"
        "loss = 5%\n"
        "fault = noreply request=dlblock block=17\n"
        "fault = status request=connect value=3 times=2\n"
        "[unit]\n"
        "mac = 00FF00000001\n"
        "name = PS-FIXED\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("seed=7"), std::string::npos);
    EXPECT_NE(r.out.find("tester node=025143970001 name=RIRIDU970 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fw=2.10b status=0 bnc=1 fast=0 ports=PSU numofport=6"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("device1 node=025143970101 name=RIRIDU970\\x01 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("unit1 node=00FF12345678 label=02A0B1C2D3E4 name=auto model=PS-2000"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("fw=1.33 status=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("loss=0.05"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fault=noreply,request=dlblock,block=17 fault=status,request=connect,value=3,times=2"),
              std::string::npos)
        << r.out;
    // A unit without a label carries its address on the label.
    EXPECT_NE(r.out.find("unit2 node=00FF00000001 label=00FF00000001 name=PS-FIXED"), std::string::npos) << r.out;
}

TEST(SimScenario, NoTesterBlockGivesTheDefaultTester) {
    CheckResult r = run_check("[unit]\nmac = 00FF12345678\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("tester node=025143970001 name=RIRIDU970 "), std::string::npos) << r.out;
}

// The hostile-reply settings and faults come back in the description, as `show` and
// --check list them.
TEST(SimScenario, HostileRepliesAreListed) {
    CheckResult r = run_check(
        "[unit]\n"
        "mac = 00FF12345678\n"
        "reply_loss = 10%\n"
        "loss_requests = dlblock, ping\n"
        "fault = cut request=printstatus value=22\n"
        "fault = ipx-length value=1400 times=2\n"
        "fault = pad value=40 request=ping\n"
        "fault = fill value=0xAA\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("loss=0 delay_ms=0 reply_loss=0.1 loss_requests=ping,dlblock "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" fault=cut,request=printstatus,value=22 fault=ipx-length,value=1400,times=2"
                         " fault=pad,request=ping,value=40 fault=fill,value=170\n"),
              std::string::npos)
        << r.out;
    // Without them a device's line stays as it was.
    EXPECT_NE(r.out.find("tester node=025143970001 name=RIRIDU970 model=QC-TESTER hw=T1 rom=1.00 fw=2.20a status=0 "
                         "bnc=0 fast=1 ports=PPU numofport=3 loss=0 delay_ms=0\n"),
              std::string::npos)
        << r.out;
}

// The scenarios shipped for training all load.
TEST(SimScenario, ShippedScenariosLoad) {
    const std::string dir = std::string(QC_SOURCE_DIR) + "/sim/scenarios";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int files = 0;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".ini") != 0) continue;
        files++;
        CheckResult r = run_check(test_read_file(dir + "/" + name));
        EXPECT_EQ(r.status, 0) << name << ": " << r.out;
    }
    closedir(d);
    EXPECT_GT(files, 0);
}

TEST(SimScenario, MalformedLinesNameTheirLine) {
    struct Case {
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"[tester]\nfw 2.20\n", "s.ini:2: expected \"key = value\""},
        {"[tester]\n\n[printer]\n", "s.ini:3: unknown block [printer]"},
        {"[tester\n", "s.ini:1: block header without \"]\""},
        {"fw = 2.20\n", "s.ini:1: \"fw\" outside a block"},
        {"[tester]\ncolour = red\n", "s.ini:2: unknown key \"colour\""},
        {"[tester]\nfw = 2\n", "s.ini:2: bad value \"2\" for \"fw\""},
        {"[tester]\nports = P S U U P\n", "s.ini:2: at most 4 ports"},
        {"[tester]\nports = PP\n", "s.ini:2: bad value \"PP\" for \"ports\""},
        {"[tester]\nbnc = 2\n", "s.ini:2: bad value \"2\" for \"bnc\""},
        {"[unit]\nmac = 00FF1234567\n", "s.ini:2: bad value \"00FF1234567\" for \"mac\""},
        {"[unit]\nmac = 01FF12345678\n", "s.ini:2: bad value"},  // a multicast address
        {"[unit]\nmac = 00FF12345678\nname = PS-FAR-TOO-LONG-NAME\n", "s.ini:3: bad value"},
        {"[unit]\nmac = 00FF12345678\nname = PS\\x4\n", "s.ini:3: bad value"},
        {"[unit]\nmac = 00FF12345678\nloss = 1.5\n", "s.ini:3: bad value \"1.5\" for \"loss\""},
        {"[unit]\nmac = 00FF12345678\nfault = explode\n", "s.ini:3: unknown fault \"explode\""},
        {"[unit]\nmac = 00FF12345678\nfault = noreply request=dance\n", "s.ini:3: bad value in fault option"},
        {"[unit]\nmac = 00FF12345678\nfault = status value\n", "s.ini:3: fault option \"value\" is not key=value"},
        {"[unit]\nmac = 00FF12345678\nfault = stray colour=red\n", "s.ini:3: unknown fault option \"colour\""},
        {"[unit]\nmodel = PS-1\n\n[unit]\nmac = 00FF12345678\n", "s.ini:1: [unit] needs a \"mac\""},
        {"[tester]\n[unit]\nmac = 025143970001\n", "s.ini:2: unit1 has the node of tester"},
        {"[tester]\n = 3\n", "s.ini:2: missing key"},
        {"[unit]\nmac = 00FF12345678\nfault = cut request=ping\n", "s.ini:3: fault \"cut\" needs value=N"},
        {"[unit]\nmac = 00FF12345678\nfault = fill value=256\n", "s.ini:3: bad value in fault option \"value=256\""},
        {"[unit]\nmac = 00FF12345678\nfault = pad value=0\n", "s.ini:3: bad value in fault option \"value=0\""},
        {"[unit]\nmac = 00FF12345678\nfault = cut value=1025\n", "s.ini:3: bad value in fault option"},
        {"[unit]\nmac = 00FF12345678\nloss_requests = ping,dance\n",
         "s.ini:3: bad value \"ping,dance\" for \"loss_requests\""},
        {"[unit]\nmac = 00FF12345678\nreply_loss = 2\n", "s.ini:3: bad value \"2\" for \"reply_loss\""},
    };
    for (const auto &c : cases) {
        CheckResult r = run_check(c.text);
        EXPECT_NE(r.status, 0) << c.text;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << "scenario:\n" << c.text << "output: " << r.out;
    }
}

}  // namespace
