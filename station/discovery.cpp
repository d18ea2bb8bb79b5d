// The search for the tester "RIRIDU970" by broadcast, its retry screen, and the start
// screen that shows the tester's firmware, media and printer ports and derives the flags
// that decide which tests run.
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "protocol/protocol.h"
#include "platform/platform.h"
#include "station/station.h"

const BYTE TESTServerName[15] = {'R', 'I', 'R', 'I', 'D', 'U', '9', '7', '0'};
const char station_notice[] = "Quality control of the print-server production line";

// True when a discovery reply carries the tester's server name, all 15 bytes compared (a
// name that goes on after "RIRIDU970" is another unit).
static bool station_is_tester_reply(const _InDataList *n, const void *) {
    DeviceInfoReply reply = IPX_ReadMessage<DeviceInfoReply>(n);
    return std::memcmp(reply.Info.DeviceInfo.ServerName, TESTServerName, sizeof TESTServerName) == 0;
}

// The first tester in arrival order is the one taken: the whole wait lets every unit on
// the segment answer the broadcast.
int16_t GetServerInformation() {
    proto_discover_wait();
    int16_t found = 0;
    const ProtoFilter tester{FUNC_NOCONN, SUB_DISCOVER, nullptr, DEVINFO_THROUGH_NUMOFPORT, station_is_tester_reply,
                             nullptr};
    if (const _InDataList *n = proto_find(tester)) {
        std::memcpy(&Test_netaddr, &n->ipxdata.IpxHeader.Source, sizeof Test_netaddr);
        DeviceInfoReply reply = IPX_ReadMessage<DeviceInfoReply>(n);
        std::memcpy(&Test_info, &reply.Info, sizeof Test_info);
        // Port records that did not arrive are not the tester's ports.
        int arrived = (proto_message_len(n) - DEVINFO_THROUGH_NUMOFPORT) / (int)sizeof(PortInformation);
        if ((int16_t)le16(&Test_info.NumOfPort) > arrived) put_le16(&Test_info.NumOfPort, (WORD)arrived);
        found = 1;
    }
    proto_flush();
    return found;
}

// One media or port line, written at the cursor as formatted output.
static void station_media_line(int16_t *row, const char *fmt, int count) {
    moveto(*row, 5);
    vid_tty_printf(fmt, count);
    (*row)++;
}

int16_t ShowServerInformation() {
    TEST_Parallel = TEST_Serial = TEST_Usb = 0;
    vid_clear_screen();

    char line[96];
    std::snprintf(line, sizeof line, "Print Server Production QC Tester, %s", version);
    put_string(2, 5, line, ATTR_NORMAL);
    put_string(3, 5, station_notice, ATTR_NORMAL);
    static const ConKeyName keys[] = {{0, "SPACE"}, {23, "ESC"}};
    con_key_line("SPACE:Continue         ESC:Exit", keys, 2);

    BYTE caps = Test_info.DeviceInfo.Protocol[1];
    TEST_BNC = (caps & 0x80) ? 1 : 0;
    TEST_Ethernet = (caps & 0x40) ? 1 : 0;
    if (!TEST_Ethernet) SWDelay = 0;

    const BYTE *fw = Test_info.DeviceInfo.FWVersion;
    int len = std::snprintf(line, sizeof line, "Tester F/W Version %d.%02d", fw[3], fw[2]);
    if (fw[1] != 0 && len > 0 && len + 1 < (int)sizeof line) {
        line[len] = (char)fw[1];
        line[len + 1] = 0;
    }
    put_string(5, 5, line, ATTR_NORMAL);

    int16_t r = 7;
    if (CheckModel == 1) {
        put_string(7, 5, "Testing Model Name :", ATTR_NORMAL);
        put_string(7, 26, UsedModelName, ATTR_REVERSE);
        r = 9;
    }
    put_string(r, 5, "Print Server Port Number :", ATTR_NORMAL);

    int16_t row = (int16_t)(r + 2);
    moveto(row, 5);
    vid_tty_puts("UTP        1");
    if (TEST_Ethernet) vid_tty_puts("  (10/100 Fast Ethernet)");
    row++;
    if (TEST_BNC) station_media_line(&row, "BNC        %d", 1);

    for (int16_t k = 0; k < station_port_count(); k++) {
        switch (printtype(k)) {
        case 1: TEST_Parallel++; break;
        case 2: TEST_Serial++; break;
        case 3: TEST_Usb++; break;
        default: break;
        }
    }
    if (TEST_Parallel > 0) station_media_line(&row, "PARALLEL   %d", TEST_Parallel);
    if (TEST_Serial > 0) station_media_line(&row, "SERIAL     %d", TEST_Serial);
    if (TEST_Usb > 0) station_media_line(&row, "USB        %d", TEST_Usb);

    std::snprintf(line, sizeof line, "QC Tester : Phase %d", phase);
    put_string(24, 60, line, ATTR_NORMAL);
    moveto(24, 0);
    return get_func_key1() == CH_ESC ? -1 : 0;
}

// The blinking retry message of a search that found nothing, the ESC prompt, and the
// 3-second pause before the next try. 1 when ESC was pressed during the pause, else 0.
// Whether row 10 shows the message already, as the retry before drew it.
static bool station_retry_shown(const char *message) {
    for (int16_t i = 0; message[i] != '\0'; ++i)
        if (vid_char_at(10, 5 + i) != (uint8_t)message[i] || vid_attr_at(10, 5 + i) != ATTR_BLINK) return false;
    return true;
}

int16_t station_retry_pause(const char *message) {
    // An ESC answers the retry screen once it is up, in any of its pauses; one pressed
    // before it came does not.
    bool fresh = !station_retry_shown(message);
    put_string(10, 5, message, ATTR_BLINK);
    static const ConKeyName keys[] = {{6, "ESC"}};
    con_key_line("PRESS ESC to Abort program", keys, 1);
    moveto(24, 0);
    if (fresh) con_screen_shown();
    esc_press = 0;
    SecondSleep(3, 0, 1);
    return esc_press == 1 ? 1 : 0;
}

int16_t search_test970() {
    vid_clear_screen();
    while (GetServerInformation() == 0)
        if (station_retry_pause("Can't find RIRIDU970 !  Retring !") != 0) return -1;
    return ShowServerInformation() != 0 ? -1 : 0;
}
