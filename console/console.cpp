// Placeholder until this module is written.
#include "console/console.h"

int16_t esc_press; int32_t start_time, stop_time;
void moveto(int16_t, int16_t) {}
void put_nuint8(uint8_t, int16_t) {}
void put_string(int16_t, int16_t, const char *, int16_t) {}
void clear_line(int16_t) {}
uint16_t get_key() { return 0x011B; }
uint8_t get_func_key1() { return 0x1B; }
void show_func_title1(int16_t) {}
int16_t chk_esc_key() { return 0; }
void clear_key() {}
int16_t SecondSleep(uint32_t, int16_t, int16_t) { return 0; }
int16_t BiosTickSleep(uint32_t, int16_t, int16_t) { return 0; }
void con_key_line(const char *, const ConKeyName *, int) {}
