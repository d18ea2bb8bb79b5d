// MAC addresses: showing, editing, stepping and validating one address, and where each
// unit's address comes from (random, typed, scanned from a label).
#pragma once
#include <cstdint>
#include "ipxapic/ipxapic.h"

void show_macid(int16_t row, int16_t col, const BYTE *macid, int16_t attr);
[[nodiscard]] int16_t get_macid(int16_t row, int16_t col, BYTE *macid, int16_t flag);
void increase_macid(BYTE *macid);
void decrease_macid(BYTE *macid);
[[nodiscard]] int16_t compare_macid(const BYTE *macid1, const BYTE *macid2);
[[nodiscard]] int16_t check_macid_range(const BYTE *macid);
int16_t check_macid_format(int16_t row, int16_t col, const BYTE *macid, int16_t attr);

[[nodiscard]] int16_t get_starting_macid(BYTE *macid);
[[nodiscard]] int16_t waiting_for_test(BYTE *macid);
uint8_t get_func_key2(BYTE *macid);  // CH_ENTER or CH_ESC
[[nodiscard]] int16_t get_new_macid(BYTE *macid);
// get_new_macid with a notice where the address routines show their errors (row 15,
// column 20), standing until the next key: the ledger guard's refusal.
[[nodiscard]] int16_t mac_replacement(BYTE *macid, const char *notice);
[[nodiscard]] int16_t check_phase_one(const BYTE *macid);

// A label as a scanner types it, one key at a time: twelve hexadecimal digits and Enter.
// `index` counts the bytes completed (it stops at 7: nothing tells 7 from more), `num`
// holds the byte being assembled, `flag` is 1 after its first digit.
struct MacLabelEntry {
    int16_t index;
    int16_t num;
    int16_t flag;
};
// Feeds one character into the entry; the bytes fill `macid` from its first. Enter after
// six bytes validates them with check_macid_format at (row, col, attr): 1 when valid,
// otherwise the entry starts again and the rejected bytes stay until overwritten. Enter
// with too few or too many bytes, and any other key but ESC, start the entry again with
// `macid` all 0xFF. ESC changes nothing. 0 unless a valid label was completed.
int16_t mac_label_key(MacLabelEntry *entry, uint8_t ch, BYTE *macid, int16_t row, int16_t col, int16_t attr);

// The vendor prefix of the default first address (a build setting).
extern const BYTE mac_vendor_prefix[3];
