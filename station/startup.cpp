// Placeholder until this module is written.
#include "station/station.h"

int16_t char_to_num(uint8_t) { return -1; }
int16_t station_read_args(int, char **) { return 0; }
int16_t rtvscrmode(int16_t *) { return 0; }
void setscrmode(int16_t) {}
void exit_program() { __builtin_exit(0); }
int station_main(int, char **) { return 0; }
