// The operator's decision after a test: go on, leave, ask for another address, repeat
// the factory reset, and in barcode mode the scan of the next unit's label.
#include <cstring>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "macaddr/macaddr.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "recording/recording.h"
#include "settings/settings.h"

namespace {

// The next address moves on only when this unit carries New_macid or modify is set, so retesting a
// unit with another address uses up no number.
bool decision_next_is_due(const BYTE *macid) { return modify != 0 || std::memcmp(macid, New_macid, 6) == 0; }

}  // namespace

// 1 go on (SPACE, or a valid label in barcode mode), 9 TAB (phase 2), 27 ESC.
int16_t next_test(const BYTE *macid, int16_t err, int16_t srverr) {
    // Lives outside the loop because mac_label_key gets one character per pass.
    MacLabelEntry entry{};
    int16_t eflag = 0;
    // Wipes the previous address, so that it cannot pass for the label about to be scanned.
    if (Barcode == 1 && phase == 2) std::memset(New_macid, 0xFF, 6);
    show_func_title1(1);
    uint8_t ch;
    do {
        uint16_t key = get_key();
        ch = (uint8_t)(key & 0xFF);
        if (phase == 1) {
            if (ch == CH_SPACE) {
                eflag = 1;
                if (decision_next_is_due(macid)) increase_macid(New_macid);
                recd_event(RecEventKind::Next);
            }
        } else if (phase == 2) {
            if (key == KEY_F1 && check_srvname == 1) {
                // Both banners lie within rows 16 to 23; without clearing, strokes of the old one
                // would show through the new.
                for (int16_t row = 16; row <= 23; ++row) clear_line(row);
                recd_step_begin(RecStepKind::FactoryReset, macid, 1);
                recd_step_end(FactoryReset(macid));
                // Counts down 25 seconds; the tenth pass, with 15 left, sends the address again.
                srverr = CheckServerName(macid, 25, 10);
                recd_event(RecEventKind::FactoryRepeat, nullptr, srverr);
                recd_check(&rec_pass().name_check, srverr != 0);
                // err still holds the earlier test's failures, so a matching name alone cannot
                // turn the banner to OK.
                int16_t state = err == 0 && srverr == 0 ? STATE_OK : STATE_FAILURE;
                Show_result(state);
                recd_banner(state);
                show_func_title1(1);
            } else if (ch == CH_TAB) {
                recd_event(RecEventKind::Tab);
                return 9;
            } else if (Barcode == 1) {
                // Tested before SPACE, so in barcode mode only a nonzero result here, TAB or ESC
                // ends the wait.
                eflag = mac_label_key(&entry, ch, New_macid, 20, 20, ATTR_REVERSE);
                if (eflag != 0) recd_event(RecEventKind::Label, New_macid);
            } else if (ch == CH_SPACE) {
                eflag = 1;
                if (decision_next_is_due(macid)) {
                    increase_macid(New_macid);
                    if (check_macid_format(20, 20, New_macid, ATTR_REVERSE) < 0) {
                        eflag = 0;
                        // Undoes the step after a refused address; otherwise each further SPACE
                        // would skip one more.
                        decrease_macid(New_macid);
                    }
                }
                if (eflag != 0) recd_event(RecEventKind::Next);
            }
        }
    } while (ch != CH_ESC && eflag == 0);
    if (ch == CH_ESC) recd_event(RecEventKind::Esc);
    return ch == CH_ESC ? 27 : 1;
}
