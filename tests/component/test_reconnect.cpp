// The virtual switch goes away and comes back: the station keeps retrying without
// spinning, opens its pipe again, and its next retry reaches the tester it already
// knows, without a new search.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "console/console.h"
#include "ipxapic/ipxapic.h"
#include "ipxdrv/ipxdrv.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "station/station.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"

namespace {

constexpr double kRate = 10;
const char *kScenario = "[tester]\nports = none\n[unit]\nmac = 020000000001\n";

double cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double real_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The station joins the switch through a link, so that a second qcsim, with a hub of its
// own, takes the place of the first at the same locator.
void point_link(const std::string &link, const std::string &hub) {
    unlink(link.c_str());
    ASSERT_EQ(symlink(hub.c_str(), link.c_str()), 0);
}

}  // namespace

TEST(Reconnect, StationFindsTheKnownTesterOnTheSwitchThatCameBack) {
    std::string dir = test_tmpdir("reconnect");
    std::string link = dir + "/net";
    SimFixture first, second;
    std::string err;
    ASSERT_TRUE(sim_start(&first, kScenario, kRate, &err)) << err;
    point_link(link, first.hub);
    setenv("QCSTATION_NET", ("vde://" + link).c_str(), 1);
    plat_init_headless(kRate);
    ASSERT_EQ(IPXOpenSocket(NPC_SOCKET), 0);
    IPXGetInternetworkAddress(interNetwork);
    ASSERT_EQ(GetServerInformation(), 1);
    BYTE mac[6];
    ASSERT_GT(get_current_macid(mac), 0);

    sim_stop(&first);
    // Dead, the pipe makes no wait spin: two queries cost a sliver of their real time.
    double cpu0 = cpu_seconds(), t0 = real_seconds();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(get_current_macid(mac), 0);
    SecondSleep(3, 1, 0);
    double cpu = cpu_seconds() - cpu0, real = real_seconds() - t0;
    EXPECT_LT(cpu, real * 0.3) << "cpu " << cpu << " s over " << real << " s";
    EXPECT_GE(drv_stats.reconnects_lost, 1u);

    ASSERT_TRUE(sim_start(&second, kScenario, kRate, &err)) << err;
    point_link(link, second.hub);
    setenv("QCSTATION_NET", ("vde://" + link).c_str(), 1);
    int tries = 0, count = 0;
    while (count == 0 && tries < 10) {
        ++tries;
        count = get_current_macid(mac);
        if (count == 0) SecondSleep(3, 0, 0);  // the retry screen's pause
    }
    EXPECT_GT(count, 0) << "the tester was not reached again after " << tries << " tries";
    EXPECT_GE(drv_stats.reconnects, 1u);
    EXPECT_EQ(sim_log_lines(&second, {"RX 0800/0001"}).size(), 0u) << "no new search";
    EXPECT_GE(sim_log_lines(&second, {"tester RX 0800/0002 ping"}).size(), 1u);

    IPXCloseSocket(NPC_SOCKET);
    sim_stop(&second);
    test_rmtree(dir);
}
