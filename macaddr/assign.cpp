// Where each unit's address comes from: the first address at start-up (drawn, typed or
// scanned), the barcode label reader, a replacement address on request, and the test
// that tells a temporary address from a final one.
#include <cstring>

#include "console/console.h"
#include "fwfile/fwfile.h"
#include "macaddr/macaddr.h"
#include "platform/platform.h"
#include "settings/settings.h"

#ifndef QC_VENDOR0
#define QC_VENDOR0 0x02
#define QC_VENDOR1 0x51
#define QC_VENDOR2 0x43
#endif

const BYTE mac_vendor_prefix[3] = {QC_VENDOR0, QC_VENDOR1, QC_VENDOR2};

namespace {

bool mac_barcode_mode() { return Barcode == 1 && phase == 2; }

void mac_set_blank(BYTE *macid) { std::memset(macid, 0xFF, 6); }

// A temporary start address 00-FF-r2-r2-r1-r1 from two draws of the seeded generator.
// Seeded with the time alone, two stations started in the same second drew the same
// addresses; the seed comes from the system's random source now.
void mac_draw_temporary(BYTE *macid) {
    plat_srand(plat_random_seed());
    int r1 = plat_rand();
    plat_srand((unsigned)r1);
    int r2 = plat_rand();
    macid[0] = 0x00;
    macid[1] = 0xFF;
    macid[2] = (BYTE)(r2 & 0xFF);
    macid[3] = (BYTE)((r2 >> 8) & 0xFF);
    macid[4] = (BYTE)(r1 & 0xFF);
    macid[5] = (BYTE)((r1 >> 8) & 0xFF);
}

}  // namespace

// 0 with the first address in `macid` (or nothing asked, in barcode mode); -1 after ESC.
int16_t get_starting_macid(BYTE *macid) {
    int16_t start_line = 0;
    vid_clear_screen();
    if (DownLoad == 1) {
        start_line = 5;
        if (fw_choose_image() != 0) return -1;
    }
    if (phase == 1) {
        mac_draw_temporary(macid);
        return 0;
    }
    if (!mac_barcode_mode()) {
        BYTE copy[6];
        std::memcpy(copy, mac_vendor_prefix, 3);
        std::memset(copy + 3, 0, 3);
        put_string((int16_t)(start_line + 5), 10, "Please input First MAC Address :", ATTR_NORMAL);
        if (get_macid((int16_t)(start_line + 5), 43, copy, 0) != 0) return -1;
        std::memcpy(macid, copy, 6);
    }
    return 0;
}

// 0 when the operator starts the test (SPACE, or the first label in barcode mode);
// -1 after ESC.
int16_t waiting_for_test(BYTE *macid) {
    vid_clear_screen();
    put_string(10, 15, "Waiting for Testing Print Server . . .", ATTR_NORMAL);
    show_func_title1(0);
    uint8_t k = mac_barcode_mode() ? get_func_key2(macid) : get_func_key1();
    vid_clear_screen();
    return k == CH_ESC ? -1 : 0;
}

// Reads a label as a scanner types it: twelve hexadecimal digits and Enter. Returns
// CH_ENTER once a complete, valid label is in `macid`, or CH_ESC for ESC. Short and long
// labels and stray keys discard the entry (`macid` all 0xFF); an invalid label leaves
// its message on row 15 until the next key.
uint8_t get_func_key2(BYTE *macid) {
    MacLabelEntry entry{};
    mac_set_blank(macid);
    uint8_t ch;
    int16_t accepted;
    do {
        scan key;
        key.code = (int16_t)get_key();
        clear_line(15);
        ch = key.ch[0];
        accepted = mac_label_key(&entry, ch, macid, 15, 20, ATTR_NORMAL);
    } while (ch != CH_ESC && accepted == 0);
    return ch;
}

int16_t mac_label_key(MacLabelEntry *entry, uint8_t ch, BYTE *macid, int16_t row, int16_t col, int16_t attr) {
    int16_t v = char_to_num(ch);
    if (v >= 0) {
        entry->num = (int16_t)(entry->num * 16 + v);
        if (entry->flag == 0) {
            entry->flag = 1;
        } else {
            // Digits beyond the twelfth only count, so Enter then finds too many.
            if (entry->index < 6) macid[entry->index] = (BYTE)(entry->num & 0xFF);
            if (entry->index < 7) entry->index++;
            entry->flag = 0;
            entry->num = 0;
        }
        return 0;
    }
    if (ch == CH_ESC) return 0;
    if (ch == CH_ENTER && entry->index == 6) {
        if (check_macid_format(row, col, macid, attr) >= 0) return 1;
        *entry = MacLabelEntry{};
        return 0;
    }
    *entry = MacLabelEntry{};
    mac_set_blank(macid);
    return 0;
}

// 0 with a new address in `macid`; -1 after ESC; 1 after TAB in the editor. Outside
// barcode mode `macid` changes only on 0.
int16_t get_new_macid(BYTE *macid) { return mac_replacement(macid, nullptr); }

int16_t mac_replacement(BYTE *macid, const char *notice) {
    BYTE copy[6];
    std::memcpy(copy, macid, 6);
    vid_clear_screen();
    put_string(5, 10, "Current MAC Address :", ATTR_NORMAL);
    show_macid(5, 32, Current_macid, ATTR_NORMAL);
    if (mac_barcode_mode()) {
        put_string(10, 10, "Waiting for BARCODE input . . .", ATTR_NORMAL);
        static const ConKeyName keys[] = {{0, "BARCODE"}, {23, "ESC"}};
        con_key_line("BARCODE:Continue       ESC:Exit", keys, 2);
        if (notice != nullptr) put_string(15, 20, notice, ATTR_NORMAL);  // until the next key
        moveto(24, 0);
        return get_func_key2(macid) == CH_ESC ? -1 : 0;
    }
    put_string(7, 10, "    NEW MAC Address :", ATTR_NORMAL);
    if (notice != nullptr) put_string(15, 20, notice, ATTR_NORMAL);  // the editor clears it at the next key
    int16_t r = get_macid(7, 32, copy, 1);
    if (r == 0) std::memcpy(macid, copy, 6);
    return r;
}

// 0 for a temporary (00-FF-...) or blank (FF-...) address, -1 for any other.
int16_t check_phase_one(const BYTE *macid) {
    if (macid[0] == 0xFF) return 0;
    if (macid[0] == 0x00 && macid[1] == 0xFF) return 0;
    return -1;
}
