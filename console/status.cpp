// Placeholder until this module is written.
#include "console/console.h"

void show_test_stat() {}
void Set_state(int16_t, int16_t, int16_t) {}
void Set_number(int16_t, int16_t, uint32_t, int16_t) {}
void show_number(int16_t, uint32_t, uint32_t, uint32_t) {}
void Show_result(int16_t) {}
void Delay_Change(int16_t) {}
void con_show_countdown(int16_t) {}
