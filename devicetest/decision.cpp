// The operator's decision after a test: go on, leave, ask for another address, repeat
// the factory reset, and in barcode mode the scan of the next unit's label.
#include <cstring>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "macaddr/macaddr.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "station/station.h"

namespace {

int16_t decision_hex(uint8_t ch) {
    if (ch >= '0' && ch <= '9') return (int16_t)(ch - '0');
    if (ch >= 'A' && ch <= 'F') return (int16_t)(ch - 'A' + 10);
    if (ch >= 'a' && ch <= 'f') return (int16_t)(ch - 'a' + 10);
    return -1;
}

bool decision_next_is_due(const BYTE *macid) {
    return modify != 0 || std::memcmp(macid, New_macid, 6) == 0;
}

// The barcode entry of one call: bytes stored so far, the byte being assembled, and
// whether its first digit has been read.
struct DecisionScan {
    int16_t index;
    int16_t num;
    int16_t flag;
};

void decision_scan_reset(DecisionScan *s, int16_t *eflag) {
    *s = DecisionScan{};
    *eflag = 0;
}

}  // namespace

// 1 go on (SPACE, or a valid label in barcode mode), 9 TAB (phase 2), 27 ESC.
int16_t next_test(const BYTE *macid, int16_t err, int16_t srverr) {
    DecisionScan scan{};
    int16_t eflag = 0;
    if (Barcode == 1 && phase == 2) std::memset(New_macid, 0xFF, 6);
    show_func_title1(1);
    uint8_t ch;
    do {
        uint16_t key = get_key();
        ch = (uint8_t)(key & 0xFF);
        if (phase == 1) {
            if (ch == 0x20) {
                eflag = 1;
                if (decision_next_is_due(macid)) increase_macid(New_macid);
            }
        } else if (phase == 2) {
            if (key == KEY_F1 && check_srvname == 1) {
                for (int16_t row = 16; row <= 23; ++row) clear_line(row);
                FactoryReset(macid);
                srverr = CheckServerName(macid, 25, 10);
                Show_result(err == 0 && srverr == 0 ? STATE_OK : STATE_FAILURE);
                show_func_title1(1);
            } else if (ch == 0x09) {
                return 9;
            } else if (Barcode == 1) {
                int16_t v = decision_hex(ch);
                if (v >= 0) {
                    scan.num = (int16_t)(scan.num * 16 + v);
                    if (scan.flag == 0) {
                        scan.flag = 1;
                    } else {
                        if (scan.index < 6) New_macid[scan.index] = (BYTE)(scan.num & 0xFF);
                        // Bytes past the sixth only count, so that Enter rejects the
                        // label; the count stops at 7 since nothing tells 7 from more.
                        if (scan.index < 7) ++scan.index;
                        scan.flag = 0;
                        scan.num = 0;
                    }
                } else if (ch == 0x0D) {
                    if (scan.index == 6) {
                        eflag = 1;
                        if (check_macid_format(20, 20, New_macid, 0x70) < 0) decision_scan_reset(&scan, &eflag);
                    } else {
                        decision_scan_reset(&scan, &eflag);
                        std::memset(New_macid, 0xFF, 6);
                    }
                } else if (ch != 0x1B) {
                    decision_scan_reset(&scan, &eflag);
                    std::memset(New_macid, 0xFF, 6);
                }
            } else if (ch == 0x20) {
                eflag = 1;
                if (decision_next_is_due(macid)) {
                    increase_macid(New_macid);
                    if (check_macid_format(20, 20, New_macid, 0x70) < 0) {
                        decision_scan_reset(&scan, &eflag);
                        decrease_macid(New_macid);
                    }
                }
            }
        }
    } while (ch != 0x1B && eflag == 0);
    return ch == 0x1B ? 27 : 1;
}
