// Program control: the run settings, start-up and shutdown, the tester search with its
// start screen, and the production loop.
#pragma once
#include <cstdint>
#include "ipxapic/ipxapic.h"

// ---- run settings (all zero at start; written only by the command line, and SWDelay
// once by the tester search) ----------------------------------------------------------
extern int16_t Barcode, FDelay, SWDelay, ChangeUTPDelay, factory_wait, check_srvname;
extern BYTE check_macid[6];
extern int16_t check_macid_num;
extern BYTE low_macid[3], high_macid[3];
extern int16_t check_range, phase, DownLoad, CheckModel;
extern BYTE interNetwork[10];  // own network (4) and node (6)

// ---- addresses of the current pass ---------------------------------------------------
extern BYTE New_macid[6];
extern BYTE Current_macid[6];
extern int16_t modify;

// ---- start-up and shutdown -----------------------------------------------------------
int16_t char_to_num(uint8_t ch);  // 0..15 for a hexadecimal digit, else -1
// Reads the command line into the run settings. 0, or -1 for a bad hexadecimal
// character in a MAC argument (the caller then ends with status 255).
int16_t station_read_args(int argc, char **argv);
int16_t rtvscrmode(int16_t *mode);
void setscrmode(int16_t mode);
[[noreturn]] void exit_program();
int station_main(int argc, char **argv);  // the process entry point's body

// ---- tester discovery and start screen -----------------------------------------------
extern IPXAddress Test_netaddr;
extern ServerInfo Test_info;
extern int16_t TEST_BNC, TEST_Ethernet, TEST_Parallel, TEST_Serial, TEST_Usb;
extern const BYTE TESTServerName[15];
extern const char version[15];
// The maker's notice line of the start screen.
extern const char station_notice[];

int16_t search_test970();
// The retry message, the ESC prompt and the 3-second pause; 1 when ESC ended it.
int16_t station_retry_pause(const char *message);
int16_t GetServerInformation();
int16_t ShowServerInformation();
int16_t printtype(int16_t port);  // 1 parallel, 2 serial, 3 USB, 0 other
// The number of port records to walk: NumOfPort of the tester, never more than the 4
// records the reply holds, never negative.
int16_t station_port_count();

// ---- production loop -----------------------------------------------------------------
void main_program();
