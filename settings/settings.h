// The run settings and the state every pass shares: what the command line set, the
// station's own address, the tester found at start-up with its port list, the model
// chosen for the model check, and the two addresses of the current pass. A leaf that
// every floor may include; written by start-up and the loop, read everywhere.
#pragma once
#include <cstdint>

#include "wire/wire.h"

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

// ---- the tester, as the search found it ----------------------------------------------
extern IPXAddress Test_netaddr;
extern ServerInfo Test_info;
extern int16_t TEST_BNC, TEST_Ethernet, TEST_Parallel, TEST_Serial, TEST_Usb;
extern const char version[15];

// The model the model check compares with (chosen at start-up).
extern char UsedModelName[35];

[[nodiscard]] int16_t char_to_num(uint8_t ch);  // 0..15 for a hexadecimal digit, else -1
[[nodiscard]] int16_t printtype(int16_t port);  // 1 parallel, 2 serial, 3 USB, 0 other
// The number of port records to walk: NumOfPort of the tester, never more than the 4
// records the reply holds, never negative.
[[nodiscard]] int16_t station_port_count();

// Every value above back to its state at program start.
void settings_reset();
