// Program control: the run settings, start-up and shutdown, the tester search with its
// start screen, and the production loop.
#pragma once
#include <cstdint>
#include "settings/settings.h"

// ---- start-up and shutdown -----------------------------------------------------------
// Reads the command line into the run settings. 0, or -1 for a bad hexadecimal
// character in a MAC argument (the caller then ends with status 255).
[[nodiscard]] int16_t station_read_args(int argc, char **argv);
int16_t rtvscrmode(int16_t *mode);
void setscrmode(int16_t mode);
[[noreturn]] void exit_program();
int station_main(int argc, char **argv);  // the process entry point's body
// Everything back to its state at program start, the platform included: for tests that
// run one station after another in one process.
void station_reset();

// ---- tester discovery and start screen -----------------------------------------------
extern const BYTE TESTServerName[15];
// The maker's notice line of the start screen.
extern const char station_notice[];

[[nodiscard]] int16_t search_test970();
// The retry message, the ESC prompt and the 3-second pause; 1 when ESC ended it.
[[nodiscard]] int16_t station_retry_pause(const char *message);
[[nodiscard]] int16_t GetServerInformation();
[[nodiscard]] int16_t ShowServerInformation();

// ---- production loop -----------------------------------------------------------------
void main_program();
