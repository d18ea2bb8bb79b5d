// The run settings and the addresses of the current pass: globals for the whole run.
#include "station/station.h"

// Holds the station's shared variables and turns raw characters and tester data into small codes.
// As globals they start at zero, and settings_reset brings them back there between stations run in
// one process. printtype and station_port_count read Test_info, so their answers depend on the
// tester search having filled it.
int16_t Barcode, FDelay, SWDelay, ChangeUTPDelay, factory_wait, check_srvname;
BYTE check_macid[6];
int16_t check_macid_num;
BYTE low_macid[3], high_macid[3];
int16_t check_range, phase, DownLoad, CheckModel;
BYTE interNetwork[10];
BYTE New_macid[6];
BYTE Current_macid[6];
int16_t modify;
