// The user-space IPX driver below the IPX* wrappers: socket table, posted listen blocks,
// sends that complete at once, and delivery of frames to a posted listen whenever the
// program polls. A frame that arrives while no listen is posted is lost.
#pragma once
#include <cstdint>

struct ECB;

bool drv_available();                 // the configured frame pipe opens
int drv_open_socket(uint16_t socket);  // 0 opened, -1 already open or no pipe
void drv_close_socket(uint16_t socket);
void drv_send(ECB *ecb);    // InUse cleared on return
void drv_listen(ECB *ecb);  // posts the block
void drv_cancel(ECB *ecb);  // delivers what is pending first, then takes the block back
void drv_get_address(uint8_t out[10]);
void drv_pump();            // non-blocking: reads every pending frame
int drv_fd();               // descriptor to poll, -1 when no pipe is open
void drv_shutdown();        // closes the pipe (exit, tests)
