// The test of one unit: identification, model and server-name checks, print port
// loopback, network media, the banner and the operator's decision.
#pragma once
#include <cstdint>
#include "ipxapic/ipxapic.h"

extern BYTE pData[512];
extern uint16_t pData_len;
void prepare_test_data(uint8_t start);
int16_t PrintPortTest(const BYTE *sendnode, const BYTE *rcvnode, int16_t port);
int16_t PrintPortSend(const BYTE *immednode, int16_t port);
int16_t PrintTest(const BYTE *immednode, int16_t port);
int16_t SendDataToServer(int16_t i, const BYTE *immednode);
int16_t PrintPortRcv(const BYTE *immednode, int16_t port);
int16_t GetPrinterStatus(const BYTE *immednode, int16_t port);

extern char UsedModelName[35];
int16_t SelectModelName();
int16_t CheckMac(const BYTE *macid, char *name);
int16_t CheckServerName(const BYTE *macid, int16_t delay, int16_t continuetime);

int16_t device_test(const BYTE *macid, int16_t factoryreset);
int16_t next_test(const BYTE *macid, int16_t err, int16_t srverr);
