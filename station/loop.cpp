// The production loop: one pass per attached unit reads its present address through the
// tester, takes a replacement address on request, downloads firmware, writes the address
// the phase calls for and runs the device test, until the operator leaves.
#include <cstring>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "firmware/transfer.h"
#include "macaddr/macaddr.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "station/station.h"

// Asks the tester for the attached unit's address until it answers; ESC during the
// pause between tries ends the program.
static void station_read_current_macid() {
    while (get_current_macid(Current_macid) == 0)
        if (station_retry_pause("Can't get current Print Server MAC Address !  Retring !") != 0) exit_program();
}

// Writes the address of this pass, or leaves the unit's own; sets modify to 1 when the
// unit now carries New_macid. The request's result is not examined: a write that did not
// take shows up as a failed test.
static void station_write_address(int16_t *change) {
    modify = 0;
    const BYTE *tester = Test_netaddr.Node;
    if (phase == 2) {
        if (*change == 1) {
            modify = 1;
            *change = 0;
            Modify_macid(tester, New_macid, 1);
            std::memcpy(Current_macid, New_macid, 6);
        } else if (check_phase_one(Current_macid) == 0) {
            modify = 1;
            Modify_macid(tester, New_macid, 1);
            std::memcpy(Current_macid, New_macid, 6);
        } else {
            Modify_macid(tester, New_macid, 0);
        }
        return;
    }
    modify = 1;
    if (DownLoad == 1) {
        Modify_macid(tester, New_macid, 0);  // the download step wrote it already
    } else {
        Modify_macid(tester, New_macid, 1);
        std::memcpy(Current_macid, New_macid, 6);
    }
}

void main_program() {
    uint8_t start_data = 0;  // wraps from 255 to 0
    int16_t change = 0;
    for (;;) {
        vid_clear_screen();
        station_read_current_macid();
        if (change == 1 && get_new_macid(New_macid) != 0) exit_program();
        show_test_stat();

        int16_t retvalue = 0;
        if (DownLoad == 1) retvalue = download_file();
        if (retvalue == -1) return;
        if (retvalue != 0) continue;  // failed download: next unit, nothing written

        station_write_address(&change);
        prepare_test_data(start_data);
        start_data++;

        retvalue = device_test(Current_macid, modify);
        if (retvalue == 1) return;
        if (retvalue == 2 && phase == 2) change = 1;
    }
}
