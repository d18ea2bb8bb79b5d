// Placeholder until this module is written.
#include "macaddr/macaddr.h"

const BYTE mac_vendor_prefix[3] = {0x02, 0x51, 0x43};
int16_t get_starting_macid(BYTE *) { return -1; }
int16_t waiting_for_test(BYTE *) { return -1; }
uint8_t get_func_key2(BYTE *) { return 0x1B; }
int16_t get_new_macid(BYTE *) { return -1; }
int16_t check_phase_one(const BYTE *) { return -1; }
