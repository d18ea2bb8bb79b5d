// Placeholder until this module is written.
#include "devicetest/devicetest.h"

BYTE pData[512]; uint16_t pData_len;
void prepare_test_data(uint8_t) {}
int16_t PrintPortTest(const BYTE *, const BYTE *, int16_t) { return 3; }
int16_t PrintPortSend(const BYTE *, int16_t) { return -1; }
int16_t PrintTest(const BYTE *, int16_t) { return -1; }
int16_t SendDataToServer(int16_t, const BYTE *) { return -4; }
int16_t PrintPortRcv(const BYTE *, int16_t) { return -1; }
int16_t GetPrinterStatus(const BYTE *, int16_t) { return -1; }
