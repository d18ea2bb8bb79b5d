// Fuzz target: the whole station from its command line to the end of the run over the
// fuzz pipe: discovery, the start screen, the address query, the download, the device
// test and the operator's decision, with fuzzed replies and fuzzed keys.
//
// Input: two bytes of run settings, the number of scripted keys, then reply records
// (fuzz_net.h) from the front and the keys from the back. The run's folder holds a
// model.dat with two models and a valid image fw.bin; key byte 0xFF types "fw.bin" and Enter.
// Beyond crashes and hangs it traps an OK banner for a unit one of whose checks had only a
// reply cut short of the fields that check reads (fz_net_cut_check).
#include <cstdio>
#include <cstring>

#include "devicetest/devicetest.h"
#include "fwfile/fwfile.h"
#include "fuzz/fuzz_net.h"
#include "fuzz/fuzz_support.h"
#include "ipxapic/ipxapic.h"
#include "macaddr/macaddr.h"
#include "platform/platform.h"
#include "station/station.h"

namespace {

// Address header, low and high end of the range (phase 2 arguments 7 to 9).
struct FlowAddresses {
    const char *head, *low, *high;
};
constexpr FlowAddresses FLOW_ADDRESSES[4] = {
    {"025143", "000000", "FFFFFF"},
    {"02A0", "000000", "000000"},
    {"0251430000", "000010", "0000FF"},
    {"00", "000000", "000000"},
};

struct Flow {
    char args[12][16];
    char *argv[13];
    int argc;
};

// The command line a line engineer could give, from the two setting bytes:
// s0 bit 0 phase 2, 1 barcode, 2 download, 3 model check, 4 server-name check,
//    bits 5-6 the address arguments; s1 bits 0-1 FDelay, 2 SWDelay, 3 ChangeUTPDelay,
//    4-5 factory_wait.
void flow_command_line(uint8_t s0, uint8_t s1, Flow *f) {
    const FlowAddresses &a = FLOW_ADDRESSES[(s0 >> 5) & 3];
    char opts[3] = {};
    int no = 0;
    if (s0 & 4) opts[no++] = 'D';
    if (s0 & 8) opts[no++] = 'c';  // any case
    std::snprintf(f->args[0], 16, "qcstation");
    std::snprintf(f->args[1], 16, "%d", (s0 >> 1) & 1);
    std::snprintf(f->args[2], 16, "%d", s1 & 3);
    std::snprintf(f->args[3], 16, "%d", (s1 >> 2) & 1);
    std::snprintf(f->args[4], 16, "%d", (s1 >> 3) & 1);
    std::snprintf(f->args[5], 16, "%d", (s1 >> 4) & 3);
    std::snprintf(f->args[6], 16, "%d", (s0 >> 4) & 1);
    std::snprintf(f->args[7], 16, "%s", a.head);
    std::snprintf(f->args[8], 16, "%s", a.low);
    std::snprintf(f->args[9], 16, "%s", a.high);
    std::snprintf(f->args[10], 16, "%d", (s0 & 1) ? 2 : 1);
    std::snprintf(f->args[11], 16, "%s", opts);
    f->argc = no > 0 ? 12 : 11;
    for (int i = 0; i < f->argc; ++i) f->argv[i] = f->args[i];
    f->argv[f->argc] = nullptr;
}

// The start-up and the production loop as the program's entry runs them once the
// platform is up (station_main starts a terminal platform; here it is headless).
void flow_station(void *ctx) {
    Flow *f = static_cast<Flow *>(ctx);
    if (station_read_args(f->argc, f->argv) != 0) return;
    plat_set_exit_handler(exit_program);
    int16_t mode = 0;
    rtvscrmode(&mode);
    setscrmode(mode);
    if (!chk_ipx_exist()) plat_exit(1, "\nIPX driver not exist !\n");
    if (CheckModel == 1 && SelectModelName() != 0) plat_exit(1);
    std::memset(interNetwork, 0, sizeof interNetwork);
    IPXGetInternetworkAddress(interNetwork);
    if (IPXOpenSocket(NPC_SOCKET) != 0) plat_exit(1, "Can't open socket!\n");
    if (search_test970() != 0) exit_program();
    if (get_starting_macid(New_macid) != 0) exit_program();
    if (waiting_for_test(New_macid) != 0) exit_program();
    main_program();
    exit_program();
}

void flow_check_no_false_pass() {
    if (fz_ok_banner_shown()) fz_net_fail_if_cut("an OK banner");
}

void flow_run(void *ctx) {
    if (fz_run(flow_station, ctx) == FzEnd::Returned)
        fz_fail("the station's flow came back without ending the program");
}

void flow_files() {
    static bool made;
    if (made) return;
    static uint8_t image[FZ_IMAGE_SIZE];
    fz_make_image(image);
    static const char models[] = "PS-1000\r\nPS-2000\r\n";
    char path[256];
    if (!fz_write_file("fw.bin", image, sizeof image, path, sizeof path) ||
        !fz_write_file("model.dat", (const uint8_t *)models, sizeof models - 1, path, sizeof path))
        fz_fail("cannot write the files of the run");
    made = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    flow_files();
    FzIn in = fz_in(data, size);
    uint8_t s0 = in.byte(), s1 = in.byte(), nkeys = in.byte();
    fz_station_start();
    fz_script_keys(&in, nkeys, "fw.bin\r");

    FzDevices dev = fz_devices_default();
    static const uint8_t caps[4] = {0x40, 0x80, 0x00, 0xC0};
    dev.tester_caps = caps[s1 >> 6];
    if (s0 & 0x80) dev.unit_fw[1] = 33;  // firmware below 1.34 is factory-reset in the test
    fz_net_start(&in, dev);
    fz_on_pump(flow_check_no_false_pass);

    Flow flow;
    flow_command_line(s0, s1, &flow);
    fz_in_dir(flow_run, &flow);
    fz_net_stop();
    return 0;
}
