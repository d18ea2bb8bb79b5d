// MAC addresses: showing, editing, stepping and validating one address, and where each
// unit's address comes from (random, typed, scanned from a label).
#pragma once
#include <cstdint>
#include "ipxapic/ipxapic.h"

void show_macid(int16_t row, int16_t col, const BYTE *macid, int16_t attr);
int16_t get_macid(int16_t row, int16_t col, BYTE *macid, int16_t flag);
void increase_macid(BYTE *macid);
void decrease_macid(BYTE *macid);
int16_t compare_macid(const BYTE *macid1, const BYTE *macid2);
int16_t check_macid_range(const BYTE *macid);
int16_t check_macid_format(int16_t row, int16_t col, const BYTE *macid, int16_t attr);

int16_t get_starting_macid(BYTE *macid);
int16_t waiting_for_test(BYTE *macid);
uint8_t get_func_key2(BYTE *macid);  // 0x0D or 0x1B
int16_t get_new_macid(BYTE *macid);
int16_t check_phase_one(const BYTE *macid);

// 0..15 for a hexadecimal digit character ("0"-"9", "A"-"F", "a"-"f"), else -1.
int mac_hex_value(uint8_t c);

// The vendor prefix of the default first address (a build setting).
extern const BYTE mac_vendor_prefix[3];
