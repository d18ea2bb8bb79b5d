// Placeholder until this module is written.
#include "ipxapic/ipxapic.h"

_InDataList *datalistHead; _InDataList *datalistTail;
void IPX_Listen(WORD, int16_t) {}
void IPX_CancelListen(int16_t) {}
_InDataList *IPX_GetDataHead() { return datalistHead; }
void IPX_RemoveDataHead() {}
void ESRoutine(ECB *) {}
