// The model check's list file and selection screen, and the server-name check: the rule
// that a name ends in the unit's MAC address, and the query with its countdown.
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "macaddr/macaddr.h"
#include "fileio/file.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "recording/recording.h"
#include "settings/settings.h"

namespace {

constexpr size_t MODEL_PIECE = MODEL_ENTRY_LEN - 1;
// No list can use more of a file than 40 pieces of 34 bytes.
constexpr size_t MODEL_FILE_MAX = MODEL_MAX_ENTRIES * MODEL_PIECE;
constexpr int MODEL_COLUMN_ROWS = 20;

void checks_draw_entry(const ModelList &list, int16_t i, int16_t attr) {
    int16_t row = (int16_t)(i % MODEL_COLUMN_ROWS + 2);
    int16_t col = (int16_t)(i / MODEL_COLUMN_ROWS * 40);
    moveto(row, col);
    put_string(row, col, list.entry[i], attr);
}

// Shows the server name of one reply of the unit: 1 when it matches the address.
struct ChecksUnit {
    const BYTE *macid;
};

int16_t checks_show_name(const _InDataList *n, void *ctx) {
    const BYTE *macid = static_cast<ChecksUnit *>(ctx)->macid;
    const DeviceInfoReply reply = IPX_ReadMessage<DeviceInfoReply>(n);
    char name[21], sent[21];
    devtest_server_name(&reply.Info.DeviceInfo, name);
    std::memcpy(sent, name, sizeof sent);
    recd_server_name(reply.Info.DeviceInfo);
    if (devtest_check_name(macid, name) == 0) {
        put_string(4, 21, name, ATTR_REVERSE);
        return 1;
    }
    put_string(4, 21, sent, ATTR_BLINK);
    return 0;
}

}  // namespace

int16_t model_parse_list(const BYTE *data, size_t len, ModelList *list) {
    std::memset(list, 0, sizeof *list);
    size_t pos = 0;
    while (list->count < MODEL_MAX_ENTRIES && pos < len) {
        size_t piece = 0;
        while (piece < MODEL_PIECE && pos + piece < len) {
            if (data[pos + piece++] == 0x0A) break;
        }
        // The entry is the piece as text: it ends at the first CR, FF, end-of-file mark
        // or zero byte. A line feed left in the piece belongs to the entry.
        size_t n = 0;
        while (n < piece) {
            BYTE c = data[pos + n];
            if (c == 0x0D || c == 0x0C || c == 0x1A || c == 0) break;
            ++n;
        }
        pos += piece;
        if (n == 0) break;
        std::memcpy(list->entry[list->count++], data + pos - piece, n);
    }
    return list->count;
}

int16_t model_read_file(const char *path, ModelList *list) {
    std::memset(list, 0, sizeof *list);
    static BYTE buf[MODEL_FILE_MAX];
    long len = pf_read_whole(path, buf, sizeof buf);
    if (len < 0) return -1;
    return model_parse_list(buf, (size_t)len, list);
}

// 0 with the chosen entry in UsedModelName; -1 for no file, no entries, or ESC.
int16_t SelectModelName() {
    vid_clear_screen();
    put_string(0, 25, "  Select Testing Model Name  ", ATTR_NORMAL);
    char rule[VID_COLS + 1];
    std::memset(rule, '=', VID_COLS);
    rule[VID_COLS] = 0;
    put_string(1, 0, rule, ATTR_NORMAL);
    static const ConKeyName keys[] = {{0, "SPACE"}, {28, "\x18\x19 <- ->"}, {61, "ESC"}};
    con_key_line("SPACE:Select Model Name     \x18\x19 <- ->:Move Selected Bar       ESC:Exit", keys, 3);

    static ModelList list;
    if (model_read_file("model.dat", &list) < 0) return -1;
    for (int16_t i = 0; i < list.count; ++i) checks_draw_entry(list, i, ATTR_NORMAL);

    int16_t current = 0;
    if (list.count > 0) checks_draw_entry(list, current, ATTR_REVERSE);
    uint8_t ch;
    do {
        if (list.count == 0) put_string(10, 25, "Cannot find Model Name!", ATTR_BLINK);
        uint16_t key = get_key();
        ch = (uint8_t)(key & 0xFF);
        int16_t next = current;
        if (key == KEY_UP && current > 0) next = (int16_t)(current - 1);
        else if (key == KEY_DOWN && current + 1 < list.count) next = (int16_t)(current + 1);
        else if (key == KEY_LEFT && current >= MODEL_COLUMN_ROWS) next = (int16_t)(current - MODEL_COLUMN_ROWS);
        else if (key == KEY_RIGHT && current + MODEL_COLUMN_ROWS < list.count)
            next = (int16_t)(current + MODEL_COLUMN_ROWS);
        if (next != current) {
            checks_draw_entry(list, current, ATTR_NORMAL);
            current = next;
            checks_draw_entry(list, current, ATTR_REVERSE);
        }
    } while (ch != CH_ESC && ch != CH_SPACE);

    if (ch == CH_ESC || list.count == 0) return -1;
    std::memcpy(UsedModelName, list.entry[current], sizeof UsedModelName);
    return 0;
}

int16_t CheckMac(const BYTE *macid, char *name) {
    static const char digits[] = "0123456789ABCDEF";
    char want[7];
    for (int i = 0; i < 3; ++i) {
        want[2 * i] = digits[macid[3 + i] >> 4];
        want[2 * i + 1] = digits[macid[3 + i] & 0x0F];
    }
    want[6] = 0;
    for (char *p = name; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 'a' + 'A');
    return std::strcmp(name, want) == 0 ? 0 : -1;
}

void devtest_server_name(const DeviceInformation *info, char out[21]) {
    std::memcpy(out, info->ServerName, sizeof info->ServerName);
    std::memcpy(out + sizeof info->ServerName, info->Location, 20 - sizeof info->ServerName);
    out[20] = 0;
}

int16_t devtest_check_name(const BYTE *macid, char *name) {
    size_t len = std::strlen(name);
    if (len < 6) return -1;
    return CheckMac(macid, name + len - 6);
}

// 0 when a reply of the unit carried a matching server name, else -1.
int16_t CheckServerName(const BYTE *macid, int16_t delay, int16_t continuetime) {
    int16_t result = -1;
    put_string(4, 21, "               ", ATTR_NORMAL);
    put_string(20, 20, "Checking Server Name, waiting...", ATTR_NORMAL);
    while (delay > 0) {
        con_show_countdown(delay);
        SecondSleep(1, 0, 0);
        --delay;
        // Once during the wait the tester is told the address again (flag 2: no write,
        // no settling pause); what it answers does not count.
        if (--continuetime == 0) Modify_macid(Test_netaddr.Node, New_macid, 2);
    }
    clear_line(20);
    clear_line(24);

    proto_ping_wait(interNetwork, macid);
    // Any packet of the unit carries its name where a ping reply does; a stale copy of an
    // earlier ping reply carries the name from before the reset.
    const ProtoFilter of_unit{0, 0, macid, DEVINFO_THROUGH_NAME20, proto_fresh_reply, nullptr};
    ChecksUnit unit{macid};
    if (proto_each(of_unit, checks_show_name, &unit) > 0) result = 0;
    clear_line(20);
    return result;
}
