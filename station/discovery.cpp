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
int16_t printtype(int16_t port) {
    if (port < 0 || port >= 4) return 0;
    switch (Test_info.PortInfo[port].PrinterName[10]) {
    case 'P': return 1;
    case 'S': return 2;
    case 'U': return 3;
    default: return 0;
    }
}
int16_t station_port_count() {
    int16_t n = (int16_t)le16(&Test_info.NumOfPort);
    return n < 0 ? 0 : n > 4 ? 4 : n;
}
