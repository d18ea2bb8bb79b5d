// Setting up the station against qcsim for the exchange and command tests.
#include "tests/component/test_exchange_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "ipxapic/ipxapic.h"
#include "ipxdrv/ipxdrv.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "station/station.h"
#include "tests/support/testenv.h"

// Builds a scenario text, brings the station up in-process against qcsim, and reads qcsim's log
// back for the tests. Log queries first send a marker ping and wait for it to be logged, so counts
// don't race the pipe. The station's state is global, so one rig runs at a time and ex_stop must
// come before the next ex_start.
const uint8_t EX_TESTER[6] = {0x02, 0x51, 0x43, 0x97, 0x00, 0x01};
const uint8_t EX_UNIT[6] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};

std::string ex_scenario(const char *tester_lines, const char *unit_lines) {
    std::string s = "[tester]\nnode = 025143970001\n";
    if (tester_lines) s += tester_lines;
    // An empty string still adds a unit without faults; only null leaves the section out.
    if (unit_lines) {
        s += "\n[unit]\nmac = 00FF12345678\n";
        s += unit_lines;
    }
    return s + "\n";
}

namespace {

// A ping to the tester that nothing listens for: once qcsim has logged it, every
// earlier request of the station has been logged too (one pipe, one order).
void ex_sync(ExRig *rig) {
    // Read before the ping goes out, since the mark must name the number this ping carries.
    const int16_t seq = m_discoverseqno;
    SetNetworkNode(interNetwork, EX_TESTER);
    IPX_PingDevice(NPC_SOCKET, EX_TESTER);
    // The cast prints a negative number as unsigned, -1 as 65535, and the trailing " conn=" keeps
    // seq=1 from matching seq=12.
    const std::string mark = "seq=" + std::to_string((uint16_t)seq) + " conn=";
    EXPECT_TRUE(sim_wait_log(&rig->sim, {"tester RX 0800/0002", mark}, 1, 30)) << "qcsim lost the marker; log:\n"
                                                                               << sim_log_text(&rig->sim);
}

}  // namespace

void ex_start(ExRig *rig, const std::string &scenario, double rate) {
    std::string err;
    rig->up = false;
    // A failed assertion returns from this function only, with up still false, so the caller has
    // to test it.
    ASSERT_TRUE(sim_start(&rig->sim, scenario, rate, &err)) << err;
    rig->dump = rig->sim.dir + "/screen.dump";
    setenv("QCSTATION_SCREEN_DUMP", rig->dump.c_str(), 1);
    plat_init_headless(rate);
    ASSERT_EQ(IPXOpenSocket(NPC_SOCKET), 0);
    IPXGetInternetworkAddress(interNetwork);
    std::memset(&Test_netaddr, 0, sizeof Test_netaddr);
    std::memcpy(Test_netaddr.Network, interNetwork, 4);
    std::memcpy(Test_netaddr.Node, EX_TESTER, 6);
    Test_netaddr.Socket[0] = 0x90;
    Test_netaddr.Socket[1] = 0x98;
    FDelay = SWDelay = factory_wait = 0;
    seqno = 0;
    connID = 0;
    ex_sync(rig);  // the path to qcsim works before the test starts
    rig->up = true;
}

void ex_stop(ExRig *rig) {
    while (datalistHead) IPX_RemoveDataHead();
    IPXCloseSocket(NPC_SOCKET);
    drv_shutdown();  // the next start joins a new hub
    sim_stop(&rig->sim);
    rig->up = false;
}

std::vector<std::string> ex_lines(ExRig *rig, const std::vector<std::string> &pieces) {
    ex_sync(rig);
    return sim_log_lines(&rig->sim, pieces);
}

int ex_received(ExRig *rig, const std::vector<std::string> &pieces) {
    std::vector<std::string> p = pieces;
    // Marker pings are RX lines of the tester too, so pieces that match its pings need a sequence
    // number to leave them out.
    p.insert(p.begin(), " RX ");
    return (int)ex_lines(rig, p).size();
}

int32_t ex_align_second() {
    SecondSleep(1, 0, 0);
    return clk_time();
}

uint32_t ex_ticks_since(uint32_t start) {
    uint32_t now = clk_ticks();
    // The tick count restarts each day: from 5 ticks before the restart to 3 after it gives 8.
    // Spans of a day or more come out short.
    return now >= start ? now - start : now + CLK_TICKS_PER_DAY - start;
}

std::string ex_row(int row) { return test_screen_text(row); }

std::string ex_dump_row(const ExRig &rig, int row) {
    std::string text = test_read_file(rig.dump);
    size_t pos = 0;
    // Skips two lines ahead of the screen rows, so row 0 is the third line; a dump that is too
    // short gives an empty string.
    for (int line = 0; line < 2 + row && pos != std::string::npos; ++line) {
        pos = text.find('\n', pos);
        if (pos != std::string::npos) ++pos;
    }
    if (pos == std::string::npos) return "";
    size_t end = text.find('\n', pos);
    return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}
