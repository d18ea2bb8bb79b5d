// Placeholder until this module is written.
#include "macaddr/macaddr.h"

void show_macid(int16_t, int16_t, const BYTE *, int16_t) {}
int16_t get_macid(int16_t, int16_t, BYTE *, int16_t) { return -1; }
void increase_macid(BYTE *) {}
void decrease_macid(BYTE *) {}
int16_t compare_macid(const BYTE *, const BYTE *) { return 0; }
int16_t check_macid_range(const BYTE *) { return 0; }
int16_t check_macid_format(int16_t, int16_t, const BYTE *, int16_t) { return 0; }
