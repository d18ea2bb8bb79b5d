// The run settings and the shared state of the whole run: globals, as the Parts have them.
#include "settings/settings.h"

#include <cstring>

// Defines the globals that hold a run's settings, the tester's address and reply, and the
// addresses in hand, and puts them back to their start values together. printtype and
// station_port_count read Test_info, so their answers are only as current as the reply stored
// there.
int16_t Barcode, FDelay, SWDelay, ChangeUTPDelay, factory_wait, check_srvname;
BYTE check_macid[6];
int16_t check_macid_num;
BYTE low_macid[3], high_macid[3];
int16_t check_range, phase, DownLoad, CheckModel;
BYTE interNetwork[10];
BYTE New_macid[6];
BYTE Current_macid[6];
int16_t modify;

IPXAddress Test_netaddr;
ServerInfo Test_info;
int16_t TEST_BNC, TEST_Ethernet, TEST_Parallel, TEST_Serial, TEST_Usb;
const char version[15] = "Version 2.20";
char UsedModelName[35];

int16_t char_to_num(uint8_t ch) {
    if (ch >= '0' && ch <= '9') return (int16_t)(ch - '0');
    if (ch >= 'A' && ch <= 'F') return (int16_t)(ch - 'A' + 10);
    if (ch >= 'a' && ch <= 'f') return (int16_t)(ch - 'a' + 10);
    return -1;
}

int16_t printtype(int16_t port) {
    if (port < 0 || port >= 4) return 0;
    // The eleventh character of the printer name tells the type; the check above keeps port within
    // the four records.
    switch (Test_info.PortInfo[port].PrinterName[10]) {
    case 'P': return 1;
    case 'S': return 2;
    case 'U': return 3;
    default: return 0;
    }
}

int16_t station_port_count() {
    // Read as signed, so 0x8000 and up turn negative and count as 0 ports, while 9 is cut to 4.
    int16_t n = (int16_t)le16(&Test_info.NumOfPort);
    return n < 0 ? 0 : n > 4 ? 4 : n;
}

// version is const and stays out; a new global needs its own line here, or it keeps its value.
void settings_reset() {
    Barcode = FDelay = SWDelay = ChangeUTPDelay = factory_wait = check_srvname = 0;
    std::memset(check_macid, 0, sizeof check_macid);
    check_macid_num = 0;
    std::memset(low_macid, 0, sizeof low_macid);
    std::memset(high_macid, 0, sizeof high_macid);
    check_range = phase = DownLoad = CheckModel = 0;
    std::memset(interNetwork, 0, sizeof interNetwork);
    std::memset(New_macid, 0, sizeof New_macid);
    std::memset(Current_macid, 0, sizeof Current_macid);
    modify = 0;
    Test_netaddr = IPXAddress{};
    Test_info = ServerInfo{};
    TEST_BNC = TEST_Ethernet = TEST_Parallel = TEST_Serial = TEST_Usb = 0;
    std::memset(UsedModelName, 0, sizeof UsedModelName);
}
