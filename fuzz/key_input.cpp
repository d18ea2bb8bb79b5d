// Fuzz target: key sequences into the address editor (get_macid), the barcode reader
// (get_func_key2 and mac_label_key key by key), the replacement-address and first-unit
// prompts, and the operator's decision after a test (next_test, F1 over the fuzz pipe).
//
// Input: the routine (byte 0), the run (byte 1: bit 0 phase 2, 1 barcode, 2 name check,
// 3 modify, 4 range check), the header length (byte 2), the header (6), the range (3 + 3),
// the address the routine starts from (6), the number of scripted keys; then reply records
// (fuzz_net.h) from the front and the keys from the back.
#include <cstring>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "fuzz/fuzz_net.h"
#include "fuzz/fuzz_support.h"
#include "macaddr/macaddr.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace {

struct KeyRun {
    uint8_t routine;
    BYTE mac[6];
    uint8_t label_chars[256];
    int nlabel;
    int16_t result;
};

bool valid_address(const BYTE *mac) {
    // check_macid_format writes its message on a row the routines do not use for this.
    return check_macid_format(23, 0, mac, ATTR_NORMAL) == 0;
}

void key_routine(void *ctx) {
    KeyRun *k = static_cast<KeyRun *>(ctx);
    switch (k->routine % 6) {
    case 0:
    case 1: {
        int16_t flag = (int16_t)(k->routine % 6);
        k->result = get_macid(7, 32, k->mac, flag);
        if (k->result != 0 && k->result != -1 && !(flag && k->result == 1)) fz_fail("get_macid: an unknown result");
        if (k->result == 0 && !valid_address(k->mac)) fz_fail("get_macid: an invalid address accepted");
        break;
    }
    case 2:
        k->result = get_func_key2(k->mac);
        if (k->result != CH_ENTER && k->result != CH_ESC) fz_fail("get_func_key2: neither Enter nor ESC");
        if (k->result == CH_ENTER && !valid_address(k->mac)) fz_fail("get_func_key2: an invalid label accepted");
        break;
    case 3: {
        MacLabelEntry e{};
        for (int i = 0; i < k->nlabel; ++i) {
            int16_t r = mac_label_key(&e, k->label_chars[i], k->mac, 15, 20, ATTR_NORMAL);
            if (e.index < 0 || e.index > 7 || (e.flag != 0 && e.flag != 1))
                fz_fail("mac_label_key: an entry out of step");
            if (r == 1 && !valid_address(k->mac)) fz_fail("mac_label_key: an invalid label completed");
            if (r != 0 && r != 1) fz_fail("mac_label_key: an unknown result");
        }
        break;
    }
    case 4:
        k->result = next_test(k->mac, (int16_t)(k->label_chars[0] & 1), (int16_t) - (k->label_chars[0] >> 1 & 1));
        if (k->result != 1 && k->result != 27 && !(phase == 2 && k->result == 9))
            fz_fail("next_test: an unknown result");
        break;
    case 5: k->result = (k->label_chars[0] & 1) ? get_new_macid(k->mac) : waiting_for_test(k->mac); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FzIn in = fz_in(data, size);
    KeyRun run{};
    run.routine = in.byte();
    uint8_t s = in.byte();
    fz_station_start();
    phase = (s & 1) ? 2 : 1;
    Barcode = (s >> 1) & 1;
    check_srvname = (s >> 2) & 1;
    modify = (s >> 3) & 1;
    check_range = (s >> 4) & 1;
    check_macid_num = (int16_t)(in.byte() % 8);
    in.take(check_macid, 6);
    in.take(low_macid, 3);
    in.take(high_macid, 3);
    in.take(run.mac, 6);
    std::memcpy(New_macid, run.mac, 6);
    std::memcpy(Current_macid, run.mac, 6);
    uint8_t nkeys = in.byte();
    if (run.routine % 6 == 3) {
        // The label reader key by key: the characters as a scanner sends them.
        while (run.nlabel < nkeys && !in.empty()) run.label_chars[run.nlabel++] = in.back_byte();
    } else {
        run.label_chars[0] = in.byte();
        fz_script_keys(&in, nkeys, nullptr);
    }
    FzDevices dev = fz_devices_default();
    std::memcpy(dev.unit, run.mac, 6);
    fz_net_start(&in, dev);
    fz_net_station_ready();
    (void)fz_run(key_routine, &run);
    fz_net_stop();
    return 0;
}
