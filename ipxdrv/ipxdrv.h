// The user-space IPX driver below the IPX* wrappers: socket table, posted listen blocks,
// sends that complete at once, a pipe that is opened again (with a growing pause between
// tries) when its connection dies, and delivery of frames to a posted listen whenever the
// program polls. A frame that arrives while no listen is posted is lost, except one that
// comes within a millisecond of a read that found the pipe empty, with no send since: the
// next listen does not read the pipe again, so such a frame counts as coming after it.
// Likewise a cancel does not read it again when that read came after the block was posted
// (a reply read to the pipe's end), and such a frame counts as coming after the cancel.
#pragma once
#include <cstdint>

struct ECB;
struct NetPipe;

[[nodiscard]] bool drv_available();                  // the configured frame pipe opens
[[nodiscard]] int drv_open_socket(uint16_t socket);  // 0 opened, -1 already open or no pipe
void drv_close_socket(uint16_t socket);
void drv_send(ECB *ecb);    // InUse cleared on return
void drv_listen(ECB *ecb);  // posts the block
void drv_cancel(ECB *ecb);  // delivers what is pending first, then takes the block back
void drv_get_address(uint8_t out[10]);
void drv_pump();               // non-blocking: reads every pending frame
void drv_pump_ready();         // reads the frames a poll of drv_fd() has just seen waiting
bool drv_listening();          // a listen is posted: a frame may end a wait at any moment
int drv_fd();                  // descriptor to poll, -1 when no pipe is open
void drv_shutdown();           // closes the pipe and forgets every socket and listen (exit, tests)
const char *drv_last_error();  // why the pipe last failed to open, "" when it did not

// Tests: use this pipe instead of opening g_cfg.net (the driver closes it at shutdown).
// Its mac is the station node when has_mac is set, g_cfg.node otherwise.
void drv_use_pipe(NetPipe *p);

// What happened to the frames and sends, for tests and diagnostics.
struct DrvStats {
    uint32_t frames_read;    // frames of 14 bytes or more read from the pipe
    uint32_t not_ipx;        // not IPX, or too short to hold an IPX header
    uint32_t cut_short;      // the IPX Length claims more than the frame carries
    uint32_t not_for_us;     // Ethernet destination neither the station nor broadcast
    uint32_t socket_closed;  // IPX destination socket not open
    uint32_t no_listen;      // socket open but no listen posted: lost
    uint32_t delivered;      // copied into a listen block, its routine called
    uint32_t sent;
    uint32_t send_failed;
    uint32_t reconnects_lost;  // times the pipe's connection died
    uint32_t reconnects;       // times it was opened again
};
extern DrvStats drv_stats;

// ECB CompletionCode values the driver sets.
constexpr uint8_t DRV_CC_OK = 0x00;
constexpr uint8_t DRV_CC_CANCELLED = 0xFC;
constexpr uint8_t DRV_CC_BAD_PACKET = 0xFD;     // a send that is no IPX packet or does not fit
constexpr uint8_t DRV_CC_UNDELIVERABLE = 0xFE;  // the pipe refused the send
constexpr uint8_t DRV_CC_NO_SOCKET = 0xFF;      // the block's socket is not open
