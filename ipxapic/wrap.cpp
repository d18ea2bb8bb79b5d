// The IPX driver calls as the station makes them, the byte swap and the destination of
// the next request; below them sits the driver stand-in of platform/.
#include <cstring>

#include "ipxapic/ipxapic.h"
#include "ipxdrv/ipxdrv.h"

BYTE network[4];
BYTE node[6];
const BYTE BROADCAST_NETWORK[4] = {0x00, 0x00, 0x00, 0x00};
const BYTE BROADCAST_NODE[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
ECB sendECB;
IPXPacket sendData;
ECB listenECB[10];
IPXPacket ipxData[10];

WORD NWWordSwap(WORD swapdata) { return (WORD)((swapdata >> 8) | (swapdata << 8)); }

void SetNetworkNode(const BYTE *network_, const BYTE *node_) {
    memcpy(network, network_, sizeof network);
    memcpy(node, node_, sizeof node);
}

// 1 when the configured frame pipe opens: that is what "an IPX driver is present" means here.
int16_t chk_ipx_exist() { return drv_available() ? 1 : 0; }

const char *IPX_DriverError() { return drv_last_error(); }

// 0 opened; 0xFF when the socket is already open, the table is full or no pipe opens.
int16_t IPXOpenSocket(WORD socket) { return drv_open_socket(socket) == 0 ? 0 : 0xFF; }

int16_t IPXCloseSocket(WORD socket) {
    drv_close_socket(socket);
    return 0;
}

// The driver's completion code of the send, which is over when this returns.
int16_t IPXSendPacket(ECB *sendECB_) {
    drv_send(sendECB_);
    return sendECB_ ? sendECB_->CompletionCode : 0;
}

int16_t IPXListenForPacket(ECB *rcvECB) {
    drv_listen(rcvECB);
    return rcvECB ? rcvECB->CompletionCode : 0;
}

int16_t IPXCancelEvent(ECB *ecb) {
    drv_cancel(ecb);
    return 0;
}

int16_t IPXGetInternetworkAddress(BYTE *interNetwork) {
    drv_get_address(interNetwork);
    return 0;
}
