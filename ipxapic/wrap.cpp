// Placeholder until this module is written.
#include "ipxapic/ipxapic.h"

BYTE network[4]; BYTE node[6]; const BYTE BROADCAST_NETWORK[4] = {0, 0, 0, 0};
const BYTE BROADCAST_NODE[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
ECB sendECB; IPXPacket sendData; ECB listenECB[10]; IPXPacket ipxData[10];
WORD NWWordSwap(WORD w) { return (WORD)((w >> 8) | (w << 8)); }
void SetNetworkNode(const BYTE *, const BYTE *) {}
int16_t chk_ipx_exist() { return 0; }
int16_t IPXOpenSocket(WORD) { return -1; }
int16_t IPXCloseSocket(WORD) { return 0; }
int16_t IPXSendPacket(ECB *) { return 0; }
int16_t IPXListenForPacket(ECB *) { return 0; }
int16_t IPXCancelEvent(ECB *) { return 0; }
int16_t IPXGetInternetworkAddress(BYTE *) { return 0; }
