// Fuzz target: frames from the network through the framing, the driver's delivery to
// the posted listens, ESRoutine and the receive queue, into one of the station's reply
// readers: the discovery reply, the tester's address report, the identification, the
// server-name check, printer status, the received print data, the download
// acknowledgements, the network row's ping, connections and the configuration commands.
//
// Input: the reader (byte 0), its setting (byte 1), the number of scripted keys (byte 2),
// then reply records (fuzz_net.h) from the front and the keys from the back. A reader that
// gives a pass on a reply cut short of the fields it reads traps (fz_net_cut_check).
#include <cstring>

#include "devicetest/devicetest.h"
#include "firmware/transfer.h"
#include "fuzz/fuzz_net.h"
#include "fuzz/fuzz_support.h"
#include "ipxapic/ipxapic.h"
#include "ipxdrv/ipxdrv.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "station/station.h"

namespace {

struct Intake {
    uint8_t reader, setting;
    uint8_t unit[6];
};

const char *intake_image() {
    static char path[256];
    if (path[0] == 0) {
        static uint8_t image[FZ_IMAGE_SIZE];
        fz_make_image(image);
        if (!fz_write_file("fw.bin", image, sizeof image, path, sizeof path)) fz_fail("cannot write the image");
    }
    return path;
}

void intake_read(void *ctx) {
    Intake *t = static_cast<Intake *>(ctx);
    const uint8_t *unit = t->unit;
    const uint8_t *tester = Test_netaddr.Node;
    const int16_t port = (int16_t)(t->setting & 3);
    switch (t->reader % 11) {
    case 0:  // the discovery reply and the start screen drawn from it
        if (GetServerInformation() == 1) {
            int16_t n = station_port_count();
            if (n < 0 || n > 4) fz_fail("the tester's port count left 0..4");
            (void)ShowServerInformation();
        }
        break;
    case 1: {  // the tester's report of the unit's address
        BYTE mac[6];
        (void)get_current_macid(mac);
        break;
    }
    case 2:  // the identification and the rest of the device test
        (void)device_test(unit, (int16_t)(t->setting & 1));
        if (fz_ok_banner_shown()) fz_net_fail_if_cut("an OK banner");
        break;
    case 3:  // the server-name check, asked at once or after a short countdown
        (void)CheckServerName(unit, (int16_t)(t->setting & 3), (int16_t)((t->setting >> 2) & 3));
        break;
    case 4:
        if (GetPrinterStatus(unit, port) == 0) fz_net_fail_if_cut("a good printer status");
        break;
    case 5:
        prepare_test_data(t->setting);
        if (PrintPortRcv(tester, port) == 0) fz_net_fail_if_cut("good print data");
        break;
    case 6:  // the download request and the block acknowledgements
        if (!fw_open_image(intake_image())) fz_fail("the valid image does not open");
        if (t->setting & 1) (void)DownloadFirmware(unit);
        else (void)DownloadDataToServer(unit);
        break;
    case 7: (void)Ping_device(unit); break;
    case 8:
        if (ConnectServer(unit) == 0) (void)DisconnectServer(unit);
        break;
    case 9:
        prepare_test_data(t->setting);
        (void)PrintPortTest(unit, tester, port);
        break;
    case 10:
        switch (t->setting % 3) {
        case 0: (void)Modify_macid(tester, New_macid, (int16_t)((t->setting >> 2) & 3)); break;
        case 1: (void)Modify_LAN(unit, (int16_t)((t->setting >> 2) & 3)); break;
        default: (void)FactoryReset(unit); break;
        }
        break;
    }
}

// Every frame the driver read is accounted for once: dropped for one reason or delivered.
void intake_check_driver() {
    const DrvStats &s = drv_stats;
    uint32_t accounted = s.not_ipx + s.not_for_us + s.socket_closed + s.cut_short + s.no_listen + s.delivered;
    if (accounted != s.frames_read) fz_fail("the driver lost count of the frames it read");
    if (s.frames_read > fz_net_stats().frames) fz_fail("the driver read more frames than the network carried");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FzIn in = fz_in(data, size);
    Intake t{};
    t.reader = in.byte();
    t.setting = in.byte();
    uint8_t nkeys = in.byte();
    if (t.reader % 11 == 6) intake_image();
    fz_station_start();
    fz_script_keys(&in, nkeys, nullptr);
    FzDevices dev = fz_devices_default();
    std::memcpy(t.unit, dev.unit, 6);
    fz_net_start(&in, dev);
    fz_net_station_ready();
    // The settings under which every check runs: phase 2 with the name and model checks.
    phase = 2;
    check_srvname = 1;
    CheckModel = (int16_t)((t.setting >> 4) & 1);
    std::strcpy(UsedModelName, dev.unit_model);
    std::memcpy(Current_macid, t.unit, 6);
    std::memcpy(New_macid, t.unit, 6);
    (void)fz_run(intake_read, &t);
    intake_check_driver();
    fz_net_stop();
    return 0;
}
