// Placeholder until this module is written.
#include "ipxapic/ipxapic.h"

int16_t m_discoverseqno;
void IPX_PrepareECB(WORD, const BYTE *, int16_t) {}
