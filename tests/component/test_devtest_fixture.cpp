// Setting up the in-process station against qcsim for the device-test component tests.
#include "tests/component/test_devtest_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "devicetest/devicetest.h"
#include "ipxapic/ipxapic.h"
#include "platform/headless.h"
#include "ipxdrv/ipxdrv.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "station/station.h"
#include "tests/support/testenv.h"

// Brings up a simulator and a headless station at the same rate, then opens the station's socket
// and takes the tester's discovery reply into the TEST_* globals. A failed ASSERT only returns
// from dt_start, leaving up false, so the caller has to test it before going on. dt_stop takes
// things down from the station side: socket, driver, then simulator. The other helpers put the
// shared run globals at a known start and read the virtual screen and the simulator's log.
void dt_start(DtRig *rig, const std::string &scenario, double rate) {
    std::string err;
    rig->up = false;
    ASSERT_TRUE(sim_start(&rig->sim, scenario, rate, &err)) << err;
    plat_init_headless(rate);
    hl_script_clear();
    ASSERT_EQ(IPXOpenSocket(NPC_SOCKET), 0);
    IPXGetInternetworkAddress(interNetwork);
    dt_reset_settings();
    // The tester may take a moment to come up on the hub; discovery is cheap.
    int16_t found = 0;
    for (int i = 0; i < 10 && !found; ++i) found = GetServerInformation();
    ASSERT_EQ(found, 1) << "tester not found";
    TEST_BNC = (Test_info.DeviceInfo.Protocol[1] & 0x80) ? 1 : 0;
    TEST_Ethernet = (Test_info.DeviceInfo.Protocol[1] & 0x40) ? 1 : 0;
    TEST_Parallel = TEST_Serial = TEST_Usb = 0;
    for (int16_t k = 0; k < station_port_count(); ++k) {
        // Each comparison adds 0 or 1, so ports of types 1, 3 and 1 give TEST_Parallel 2 and
        // TEST_Usb 1.
        int16_t t = printtype(k);
        TEST_Parallel += t == 1;
        TEST_Serial += t == 2;
        TEST_Usb += t == 3;
    }
    rig->up = true;
}

void dt_stop(DtRig *rig) {
    IPXCloseSocket(NPC_SOCKET);
    drv_shutdown();  // the next rig's hub is another one
    sim_stop(&rig->sim);
    rig->up = false;
}

void dt_reset_settings() {
    Barcode = FDelay = SWDelay = ChangeUTPDelay = factory_wait = check_srvname = 0;
    std::memset(check_macid, 0, sizeof check_macid);
    check_macid_num = 0;
    std::memset(low_macid, 0, sizeof low_macid);
    std::memset(high_macid, 0, sizeof high_macid);
    check_range = DownLoad = CheckModel = 0;
    phase = 2;
    std::memset(New_macid, 0, 6);
    std::memset(Current_macid, 0, 6);
    modify = 0;
    std::memset(UsedModelName, 0, sizeof UsedModelName);
}

void dt_unit_for_ports(uint8_t unit[6], const char *hex) {
    dt_set_mac(unit, hex);
    std::memcpy(Current_macid, unit, 6);
    std::memcpy(New_macid, unit, 6);
    prepare_test_data(7);
}

void dt_set_mac(uint8_t *dst, const char *hex, int n) {
    for (int i = 0; i < n; ++i) {
        unsigned v = 0;
        // Takes at most two digits per step: with "02A0", i = 1 starts at "A0" and stores 160. The
        // string must hold 2 * n digits.
        std::sscanf(hex + 2 * i, "%2x", &v);
        dst[i] = (uint8_t)v;
    }
}

std::string dt_text(int row, int col, int len) { return test_screen_text(row, col, len); }

uint8_t dt_attr(int row, int col) { return vid_attr_at(row, col); }

int dt_count(const DtRig &rig, const std::vector<std::string> &pieces) {
    return (int)sim_log_lines(&rig.sim, pieces).size();
}

void dt_command(DtRig *rig, const std::string &command) {
    std::vector<std::string> pieces = {"COMMAND " + command};
    // Counted before sending, so that an earlier identical command in the log cannot satisfy the
    // wait below.
    int before = dt_count(*rig, pieces);
    ASSERT_TRUE(sim_send(&rig->sim, command));
    ASSERT_TRUE(sim_wait_log(&rig->sim, pieces, before + 1)) << command;
}
