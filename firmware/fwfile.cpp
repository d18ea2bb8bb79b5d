// Placeholder until this module is written.
#include "firmware/firmware.h"

char filename[128]; FILE *f_handle;
int16_t GetFirmwareFile() { return -1; }
int16_t DoCheckDownloadBlock() { return 0; }
int16_t CheckDownloadBlock() { return 0; }
