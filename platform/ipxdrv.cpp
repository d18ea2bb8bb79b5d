// Placeholder until this module is written.
#include "platform/ipxdrv.h"

// Acts as a station without a frame pipe: every socket open fails, and descriptor -1 keeps the
// network out of plat_idle's poll.
bool drv_available() { return false; } int drv_open_socket(uint16_t) { return -1; }
void drv_close_socket(uint16_t) {} void drv_send(ECB *) {} void drv_listen(ECB *) {} void drv_cancel(ECB *) {}
void drv_get_address(uint8_t *) {} void drv_pump() {} int drv_fd() { return -1; } void drv_shutdown() {}
