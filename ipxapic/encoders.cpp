// Placeholder until this module is written.
#include "ipxapic/ipxapic.h"

bool IPX_NodeHasCodes(const _InDataList *, WORD, WORD) { return false; }
bool IPX_NodeFrom(const _InDataList *, const BYTE *) { return false; }
WORD IPX_NodeStatus(const _InDataList *) { return 0; }
void IPX_DiscoverDevices(WORD) {}
void IPX_PingDevice(WORD, const BYTE *) {}
void IPX_CreateConnection(WORD, const BYTE *, int16_t) {}
void IPX_CloseConnection(WORD, const BYTE *, int16_t, WORD) {}
void IPX_GetConfiguration(WORD, const BYTE *, int16_t, WORD, int16_t) {}
void IPX_PrintTestRequest(WORD, const BYTE *, int16_t, WORD, int16_t) {}
void IPX_PrintTest(WORD, const BYTE *, int16_t, WORD, int16_t, int16_t, int16_t, int16_t, const BYTE *) {}
void IPX_SetTargetMacid(WORD, const BYTE *, int16_t, WORD, int16_t, const BYTE *) {}
void IPX_PrintRCVData(WORD, const BYTE *, int16_t, WORD, int16_t) {}
void IPX_GetPrintStatus(WORD, const BYTE *, int16_t, WORD, int16_t) {}
void IPX_SelectLanMedia(WORD, const BYTE *, int16_t, WORD, int16_t) {}
void IPX_FactoryReset(WORD, const BYTE *, int16_t, WORD) {}
void IPX_DownloadRequest(WORD, const BYTE *, int16_t, WORD) {}
void IPX_Download(WORD, const BYTE *, int16_t, WORD, int16_t, int16_t, int16_t, const BYTE *) {}
