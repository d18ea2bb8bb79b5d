// The production loop: one pass per attached unit reads its present address through the
// tester, takes a replacement address on request, downloads firmware, writes the address
// the phase calls for and runs the device test, until the operator leaves.
#include <cstring>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "firmware/transfer.h"
#include "fwfile/fwfile.h"
#include "macaddr/macaddr.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "recording/recording.h"
#include "station/station.h"

// Asks the tester for the attached unit's address until it answers; ESC during the
// pause between tries ends the program.
static void station_read_current_macid() {
    while (get_current_macid(Current_macid) == 0)
        if (station_retry_pause("Can't get current Print Server MAC Address !  Retring !") != 0) exit_program();
}

// The MAC write of the pass, journaled before its first frame. The request's result is
// not examined: a write that did not take shows up as a failed test.
static void station_modify(int16_t flag) {
    recd_step_begin(RecStepKind::MacWrite, New_macid, flag);
    recd_step_end(Modify_macid(Test_netaddr.Node, New_macid, flag));
}

// Whether this pass writes New_macid into the unit (flag 1) in phase 2.
static bool station_phase_two_writes(int16_t change) { return change == 1 || check_phase_one(Current_macid) == 0; }

// Writes the address of this pass, or leaves the unit's own; sets modify to 1 when the
// unit now carries New_macid.
static void station_write_address(int16_t *change) {
    modify = 0;
    if (phase == 2) {
        if (station_phase_two_writes(*change)) {
            modify = 1;
            *change = 0;
            station_modify(1);
            std::memcpy(Current_macid, New_macid, 6);
        } else {
            station_modify(0);
        }
        return;
    }
    modify = 1;
    if (DownLoad == 1) {
        station_modify(0);  // the download step wrote it already
    } else {
        station_modify(1);
        std::memcpy(Current_macid, New_macid, 6);
    }
}

// With the ledger guard on, an address the ledger gave to another unit is never written:
// the operator gives another one, as after TAB, until the guard lets it go. ESC there (or
// TAB in the editor) ends the program, as after TAB.
static void station_guard_address(int16_t change) {
    while (station_phase_two_writes(change) && !recd_guard_allows()) {
        int16_t r = mac_replacement(New_macid, "MAC Address Used Before !");
        if (r == -1) recd_event(RecEventKind::Esc);
        if (r != 0) exit_program();
        recd_another_address();
    }
}

// The image goes out only as long as the file still holds it: a file copied or renamed
// over since it was read is asked for again, with the start's prompt, before anything of
// the pass reaches the unit, and its new image is sent only once it passed the checks.
static void station_recheck_firmware() {
    if (DownLoad != 1 || fw_image_unchanged()) return;
    vid_clear_screen();
    if (fw_choose_image() != 0) exit_program();
    recd_firmware(filename, fw_image_bytes(), (size_t)fw_image_len());
    vid_clear_screen();
}

void main_program() {
    uint8_t start_data = 0;  // wraps from 255 to 0
    int16_t change = 0;
    for (;;) {
        station_recheck_firmware();
        vid_clear_screen();
        station_read_current_macid();
        if (change == 1 && get_new_macid(New_macid) != 0) exit_program();
        recd_pass_begin(change == 1);
        if (change == 1) recd_another_address();
        if (phase == 2) station_guard_address(change);
        show_test_stat();

        int16_t retvalue = 0;
        if (DownLoad == 1) retvalue = download_file();
        if (retvalue != 0) recd_pass_end(RecOutcome::DownloadFailed);
        if (retvalue == -1) return;
        if (retvalue != 0) continue;  // failed download: next unit, nothing written

        station_write_address(&change);
        prepare_test_data(start_data);
        start_data++;

        retvalue = device_test(Current_macid, modify);
        recd_pass_end(RecOutcome::Passed);  // the banner decides pass or failure
        if (retvalue == 1) return;
        if (retvalue == 2 && phase == 2) change = 1;
    }
}
