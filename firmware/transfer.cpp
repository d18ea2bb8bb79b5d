// Placeholder until this module is written.
#include "firmware/firmware.h"

int16_t download_file() { return -1; }
int16_t DownloadFirmware(const BYTE *) { return -1; }
int16_t DoDownloadFirmware(const BYTE *) { return -1; }
int16_t DownloadDataToServer(const BYTE *) { return -4; }
