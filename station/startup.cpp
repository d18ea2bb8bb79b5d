// Start-up and shutdown: the command line into the run settings, the fixed start-up
// sequence up to the production loop, and exit_program, the one orderly way out once the
// station's socket is open.
#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "fwfile/fwfile.h"
#include "ipxapic/ipxapic.h"
#include "protocol/protocol.h"
#include "macaddr/macaddr.h"
#include "platform/platform.h"
#include "recording/recording.h"
#include "slog/slog.h"
#include "station/station.h"

// Decimal conversion as the run-time's atoi did it on a 16-bit machine: leading blanks,
// an optional sign, digits up to the first non-digit; the value wraps at 16 bits.
static int16_t station_atoi16(const char *s) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') s++;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    uint16_t value = 0;  // unsigned, so a long number wraps instead of overflowing
    while (*s >= '0' && *s <= '9') value = (uint16_t)(value * 10u + (uint16_t)(*s++ - '0'));
    if (negative) value = (uint16_t)(0u - value);
    return (int16_t)value;
}

static void station_upcase(char *s) {
    for (; *s; s++)
        if (*s >= 'a' && *s <= 'z') *s = (char)(*s - 'a' + 'A');
}

// Converts `len` characters of temp into bytes, a pair of digits each, storing at most
// `cap` bytes. Returns the number of bytes stored, or -1 at a non-hexadecimal character.
static int16_t station_hex_pairs(const char *temp, int16_t len, BYTE *out, int16_t cap) {
    int16_t count = 0, num = 0, flag = 0;
    for (int16_t i = 0; i < len; i++) {
        int16_t digit = char_to_num((uint8_t)temp[i]);
        if (digit < 0) return -1;
        if (flag == 0) {
            num = digit;
            flag = 1;
        } else {
            if (count < cap) out[count] = (BYTE)(num * 16 + digit);
            count++;
            flag = 0;
        }
    }
    return count < cap ? count : cap;
}

namespace {
// The hexadecimal argument that ended the last reading of the command line: its position
// and its text as typed; position 0 when there was none.
struct StationBadArg {
    int pos;
    std::string text;
};
StationBadArg station_bad;

int16_t station_bad_hex(int pos, const std::string &typed) {
    station_bad = {pos, typed};
    return -1;
}
}  // namespace

int16_t station_read_args(int argc, char **argv) {
    station_bad = {};
    CheckModel = 0;
    DownLoad = 0;
    if (argc < 4) {
        phase = 1;
    } else {
        // With three to nine arguments the absent positions keep their initial 0.
        int16_t *decimals[] = {&Barcode, &FDelay, &SWDelay, &ChangeUTPDelay, &factory_wait, &check_srvname};
        for (int pos = 1; pos <= 6; pos++)
            if (pos < argc) *decimals[pos - 1] = station_atoi16(argv[pos]);
        // An absent phase would be 0, and a run in no phase writes the all-zero address
        // into every unit; without position 10 the station runs in phase 1, as with
        // fewer than three arguments. The other absent positions keep 0.
        phase = argc > 10 ? station_atoi16(argv[10]) : 1;
        if (argc > 11) {
            station_upcase(argv[11]);
            if (std::strchr(argv[11], 'D')) DownLoad = 1;
            if (std::strchr(argv[11], 'C')) CheckModel = 1;
        }
    }
    if (phase != 2) return 0;

    // Phase 2 is only reachable with position 10 given, so positions 7 to 9 exist.
    char temp[15];
    std::memset(temp, 0, sizeof temp);
    std::string typed = argv[7];
    station_upcase(argv[7]);
    std::strncpy(temp, argv[7], 12);
    int16_t n = station_hex_pairs(temp, (int16_t)std::strlen(temp), check_macid, 6);
    if (n < 0) return station_bad_hex(7, typed);
    check_macid_num = n;

    BYTE *ranges[2] = {low_macid, high_macid};
    for (int k = 0; k < 2; k++) {
        std::memset(temp, 0, sizeof temp);
        typed = argv[8 + k];
        station_upcase(argv[8 + k]);
        std::strncpy(temp, argv[8 + k], 6);
        // Exactly six characters: a short argument leaves zero bytes, which fail.
        if (station_hex_pairs(temp, 6, ranges[k], 3) < 0) return station_bad_hex(8 + k, typed);
    }
    check_range = std::memcmp(low_macid, high_macid, 3) == 0 ? 0 : 1;
    return 0;
}

int16_t rtvscrmode(int16_t *mode) {
    *mode = vid_get_mode();
    return 0;  // display page 0, the only one used
}

void setscrmode(int16_t mode) { vid_set_mode((uint8_t)(mode & 0xFF)); }

// Every end, by signal and by error too, closes the run's record on its way out.
static void station_end(int status) { recd_run_end(status); }

void exit_program() {
    vid_clear_screen();
    IPXCloseSocket(NPC_SOCKET);
    fw_close_image();
    plat_exit(0);
}

void station_reset() {
    recd_reset();
    station_bad = {};
    slog_reset();
    plat_reset();
    settings_reset();
    ipx_reset();
    con_reset();
    proto_reset();
    devtest_reset();
    fw_reset();
}

int station_main(int argc, char **argv) {
    // The arguments come first: a bad one must end the program before the terminal is
    // touched.
    recd_keep_command_line(argc, argv);
    if (station_read_args(argc, argv) != 0) {
        // The screen stays as it was; the one line says which argument, so nobody has to
        // guess why the station ended at once.
        std::fprintf(stderr, "qcstation: argument %d \"%s\": not %shexadecimal digits\n", station_bad.pos,
                     station_bad.text.c_str(), station_bad.pos == 7 ? "" : "6 ");
        return 255;
    }
    slog_start("qcstation");
    recd_open();
    plat_init();
    plat_set_exit_handler(exit_program);
    plat_set_end_hook(station_end);

    int16_t mode = 0;
    rtvscrmode(&mode);
    setscrmode(mode);

    if (!chk_ipx_exist()) {
        plat_exit_note(IPX_DriverError());
        plat_exit(1, "\nIPX driver not exist !\n");
    }
    if (CheckModel == 1 && SelectModelName() != 0) plat_exit(1);

    std::memset(interNetwork, 0, sizeof interNetwork);
    IPXGetInternetworkAddress(interNetwork);
    if (IPXOpenSocket(NPC_SOCKET) != 0) plat_exit(1, "Can't open socket!\n");
    recd_run_begin();

    if (search_test970() != 0) exit_program();
    recd_tester();
    if (get_starting_macid(New_macid) != 0) exit_program();
    if (DownLoad == 1) recd_firmware(filename, fw_image_bytes(), (size_t)fw_image_len());
    if (waiting_for_test(New_macid) != 0) exit_program();
    main_program();
    exit_program();
}
