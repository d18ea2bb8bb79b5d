// Placeholder until this module is written.
#include "station/station.h"

IPXAddress Test_netaddr; ServerInfo Test_info;
int16_t TEST_BNC, TEST_Ethernet, TEST_Parallel, TEST_Serial, TEST_Usb;
const BYTE TESTServerName[15] = {'R', 'I', 'R', 'I', 'D', 'U', '9', '7', '0'};
const char version[15] = "Version 2.20";
const char station_notice[] = "";
int16_t search_test970() { return -1; }
int16_t GetServerInformation() { return 0; }
int16_t ShowServerInformation() { return -1; }
int16_t printtype(int16_t) { return 0; }
int16_t station_port_count() { return 0; }
