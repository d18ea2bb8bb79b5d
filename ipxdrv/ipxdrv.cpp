// The IPX driver stand-in: a socket table and the posted listen blocks over one frame
// pipe. Frames are taken from the pipe only when the program polls (drv_pump), so the
// listen routine always runs in the program's own flow.
#include "ipxdrv/ipxdrv.h"

#include <cstdio>
#include <cstring>

#include "wire/wire.h"
#include "netpipe/config.h"
#include "netpipe/ethframe.h"
#include "netpipe/netpipe.h"
#include "netpipe/mono.h"
#include "slog/slog.h"

DrvStats drv_stats;

namespace {

constexpr int DRV_MAX_SOCKETS = 16;
constexpr int DRV_MAX_POSTED = 32;
constexpr int DRV_MAX_READS_PER_PUMP = 1024;  // a flood cannot keep one pump going forever
constexpr uint8_t DRV_INUSE_LISTENING = 0xFE;
constexpr uint8_t DRV_BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// A pipe found empty this recently is not read again when a listen is posted: a frame
// that came within that moment counts as one that came just after the listen.
constexpr int64_t DRV_FRESH_EMPTY_NS = 1000000;

// Everything the driver holds, in one place so that a reset leaves nothing behind.
struct DrvState {
    NetPipe pipe;
    bool pipe_open;
    uint8_t node[6];
    char err[256];
    WORD sockets[DRV_MAX_SOCKETS];
    int nsockets;
    ECB *posted[DRV_MAX_POSTED];  // in posting order: the oldest takes the next frame
    int nposted;
    bool in_pump;
    int64_t empty_at;  // monotonic ns when a read last found the pipe empty; 0: unknown
    // What happened in which order: a posting's number beside each posted block, and the
    // number of the last read that found the pipe empty.
    uint32_t seq;
    uint32_t posted_seq[DRV_MAX_POSTED];
    uint32_t empty_seq;
    // A pipe whose connection died is closed and opened again, no sooner than reopen_at;
    // the sockets and the posted listens stay, as a card's driver keeps them over a
    // cable pulled and put back.
    bool down;
    int64_t reopen_at;
    int64_t backoff_ns;
};
DrvState drv;

bool drv_found_empty_just_now() { return drv.empty_at != 0 && plat::mono_ns() - drv.empty_at < DRV_FRESH_EMPTY_NS; }

uint8_t drv_rxbuf[2048];
constexpr int DRV_BURST = 8;  // frames one read after a poll takes at the most
uint8_t drv_rxburst[DRV_BURST][2048];
uint8_t drv_txpkt[ETH_MAX_FRAME];
uint8_t drv_txframe[ETH_MAX_FRAME];

// Sockets are compared as the two bytes they travel as.
bool drv_socket_is(WORD sock, const uint8_t *wire) { return memcmp(&sock, wire, 2) == 0; }

int drv_find_socket_wire(const uint8_t *wire) {
    for (int i = 0; i < drv.nsockets; i++)
        if (drv_socket_is(drv.sockets[i], wire)) return i;
    return -1;
}

int drv_find_socket(WORD sock) {
    for (int i = 0; i < drv.nsockets; i++)
        if (drv.sockets[i] == sock) return i;
    return -1;
}

int drv_find_posted(const ECB *ecb) {
    for (int i = 0; i < drv.nposted; i++)
        if (drv.posted[i] == ecb) return i;
    return -1;
}

// The pipe was read to its end a moment ago, with no send since, and after block i was
// posted: what waits now came after that read, so a cancel of the block need not read.
bool drv_found_empty_while_posted(int i) {
    return drv_found_empty_just_now() && (int32_t)(drv.empty_seq - drv.posted_seq[i]) > 0;
}

void drv_found_empty() {
    drv.empty_at = plat::mono_ns();
    drv.empty_seq = ++drv.seq;
}

void drv_unpost(int i) {
    memmove(&drv.posted[i], &drv.posted[i + 1], (size_t)(drv.nposted - i - 1) * sizeof drv.posted[0]);
    memmove(&drv.posted_seq[i], &drv.posted_seq[i + 1], (size_t)(drv.nposted - i - 1) * sizeof drv.posted_seq[0]);
    drv.nposted--;
}

// Opens the configured pipe once; the environment is read here when nobody filled g_cfg.
bool drv_ensure_pipe() {
    if (drv.pipe_open) return true;
    if (g_cfg.net[0] == '\0' && !cfg_load(&g_cfg, drv.err, sizeof drv.err)) return false;
    if (!netpipe_open(g_cfg.net, &drv.pipe, drv.err, sizeof drv.err)) {
        slog_cause("network", "network %s: %s", g_cfg.net, drv.err);
        return false;
    }
    drv.err[0] = '\0';
    drv.pipe_open = true;
    memcpy(drv.node, drv.pipe.has_mac ? drv.pipe.mac : g_cfg.node, 6);
    return true;
}

constexpr int64_t DRV_BACKOFF_FIRST_NS = 250 * 1000000LL;
constexpr int64_t DRV_BACKOFF_MAX_NS = 4000 * 1000000LL;

// The connection died: close it and plan the first new attempt.
void drv_pipe_died() {
    netpipe_close(&drv.pipe);
    drv.pipe_open = false;
    drv.down = true;
    drv.empty_at = 0;
    drv.backoff_ns = DRV_BACKOFF_FIRST_NS;
    drv.reopen_at = plat::mono_ns() + drv.backoff_ns;
    drv_stats.reconnects_lost++;
    slog_cause("network", "network %s: the connection was lost; opening it again", g_cfg.net);
}

// Opens a dead pipe again once its time has come; true when the pipe is open.
bool drv_revive() {
    if (drv.pipe_open) return true;
    if (!drv.down || plat::mono_ns() < drv.reopen_at) return false;
    NetPipe p;
    char err[sizeof drv.err];
    if (!netpipe_open(g_cfg.net, &p, err, sizeof err)) {
        slog_cause("network", "network %s: cannot open it again: %s", g_cfg.net, err);
        drv.backoff_ns = drv.backoff_ns * 2 > DRV_BACKOFF_MAX_NS ? DRV_BACKOFF_MAX_NS : drv.backoff_ns * 2;
        drv.reopen_at = plat::mono_ns() + drv.backoff_ns;
        return false;
    }
    drv.pipe = p;
    drv.pipe_open = true;
    drv.down = false;
    drv_stats.reconnects++;
    slog_cause("network", "network %s: open again (reconnect %u)", g_cfg.net, drv_stats.reconnects);
    return true;
}

// One frame from the pipe: taken by the oldest posted listen of its socket, or dropped.
void drv_take_frame(const uint8_t *frame, size_t len) {
    drv_stats.frames_read++;
    EthView v;
    if (!eth_parse(frame, len, &v)) {
        drv_stats.not_ipx++;
        return;
    }
    if (memcmp(v.dst, drv.node, 6) != 0 && memcmp(v.dst, DRV_BROADCAST, 6) != 0) {
        drv_stats.not_for_us++;
        return;
    }
    const uint8_t *dsock = v.ipx + offsetof(IPXHeader, Destination) + offsetof(IPXAddress, Socket);
    if (drv_find_socket_wire(dsock) < 0) {
        drv_stats.socket_closed++;
        return;
    }
    // A packet whose Length claims more than arrived was cut on its way: like a runt, it is
    // dropped, so that a reader never takes the zeros behind it for fields that came.
    if (be16(v.ipx + offsetof(IPXHeader, Length)) > v.ipx_len) {
        drv_stats.cut_short++;
        return;
    }
    int slot = -1;
    for (int i = 0; i < drv.nposted && slot < 0; i++)
        if (drv_socket_is(drv.posted[i]->SocketNumber, dsock)) slot = i;
    if (slot < 0) {
        drv_stats.no_listen++;
        return;
    }
    ECB *ecb = drv.posted[slot];
    drv_unpost(slot);

    // Zero what the packet does not cover, so nothing of an earlier packet stays behind.
    ECBFragment &f = ecb->FragmentDescriptor[0];
    const size_t cap = (f.address && f.size > 0) ? (size_t)f.size : 0;
    const size_t n = v.ipx_len < cap ? v.ipx_len : cap;
    if (cap) {
        memcpy(f.address, v.ipx, n);
        memset(static_cast<uint8_t *>(f.address) + n, 0, cap - n);
    }
    memcpy(ecb->ImmediateAddress, v.src, 6);
    ecb->InUse = 0;
    ecb->CompletionCode = DRV_CC_OK;
    drv_stats.delivered++;
    if (ecb->ESRAddress) ecb->ESRAddress(ecb);
}

}  // namespace

bool drv_available() { return drv_ensure_pipe(); }

const char *drv_last_error() { return drv.err; }

int drv_open_socket(uint16_t socket) {
    if (!drv_ensure_pipe()) return -1;
    if (drv_find_socket(socket) >= 0 || drv.nsockets == DRV_MAX_SOCKETS) return -1;
    drv.sockets[drv.nsockets++] = socket;
    return 0;
}

void drv_close_socket(uint16_t socket) {
    int s = drv_find_socket(socket);
    if (s < 0) return;
    drv.sockets[s] = drv.sockets[--drv.nsockets];
    for (int i = drv.nposted - 1; i >= 0; i--)
        if (drv.posted[i]->SocketNumber == socket) {
            drv.posted[i]->InUse = 0;
            drv.posted[i]->CompletionCode = DRV_CC_CANCELLED;
            drv_unpost(i);
        }
}

void drv_send(ECB *ecb) {
    if (!ecb) return;
    uint8_t cc = DRV_CC_OK;
    size_t total = 0;
    const int nfrag = ecb->FragmentCount < 1 ? 1 : (ecb->FragmentCount > 16 ? 16 : ecb->FragmentCount);

    if (!drv_revive()) {
        cc = DRV_CC_UNDELIVERABLE;
    } else if (drv_find_socket(ecb->SocketNumber) < 0) {
        cc = DRV_CC_NO_SOCKET;
    } else {
        for (int i = 0; i < nfrag && cc == DRV_CC_OK; i++) {
            const ECBFragment &f = ecb->FragmentDescriptor[i];
            if (f.size < 0 || (f.size > 0 && !f.address) || total + (size_t)f.size > sizeof drv_txpkt) {
                cc = DRV_CC_BAD_PACKET;
            } else if (f.size > 0) {
                memcpy(drv_txpkt + total, f.address, (size_t)f.size);
                total += (size_t)f.size;
            }
        }
        if (cc == DRV_CC_OK && total < sizeof(IPXHeader)) cc = DRV_CC_BAD_PACKET;
    }
    if (cc == DRV_CC_OK) {
        // The driver signs every packet with the station's address, in the caller's
        // buffer too, as a real driver does.
        IPXAddress src;
        memcpy(src.Network, g_cfg.network, 4);
        memcpy(src.Node, drv.node, 6);
        memcpy(src.Socket, &ecb->SocketNumber, 2);
        memcpy(drv_txpkt + offsetof(IPXHeader, Source), &src, sizeof src);
        const ECBFragment &f0 = ecb->FragmentDescriptor[0];
        if (f0.size >= (int16_t)sizeof(IPXHeader))
            memcpy(static_cast<uint8_t *>(f0.address) + offsetof(IPXHeader, Source), &src, sizeof src);

        size_t flen =
            eth_build(g_cfg.frame, ecb->ImmediateAddress, drv.node, drv_txpkt, total, drv_txframe, sizeof drv_txframe);
        if (flen == 0) cc = DRV_CC_BAD_PACKET;
        else if (drv.pipe.send(&drv.pipe, drv_txframe, flen) < 0) cc = DRV_CC_UNDELIVERABLE;
        if (drv.pipe.broken) drv_pipe_died();
        drv.empty_at = 0;  // its answer may be on the way
    }
    if (cc == DRV_CC_OK) drv_stats.sent++;
    else drv_stats.send_failed++;
    ecb->CompletionCode = cc;
    ecb->InUse = 0;
    if (ecb->ESRAddress) ecb->ESRAddress(ecb);
}

void drv_listen(ECB *ecb) {
    if (!ecb || drv_find_posted(ecb) >= 0) return;
    const ECBFragment &f = ecb->FragmentDescriptor[0];
    ecb->InUse = 0;
    if (drv_find_socket(ecb->SocketNumber) < 0) {
        ecb->CompletionCode = DRV_CC_NO_SOCKET;
        return;
    }
    if (ecb->FragmentCount < 1 || !f.address || f.size < (int16_t)sizeof(IPXHeader) || drv.nposted == DRV_MAX_POSTED) {
        ecb->CompletionCode = DRV_CC_BAD_PACKET;
        return;
    }
    // What came while this block was not posted is not for it: a real driver would
    // have dropped it on arrival. A re-post from inside the listen routine drains nothing,
    // and neither does a listen right after a read found the pipe empty (a cancel's).
    if (!drv.in_pump && !drv_found_empty_just_now()) drv_pump();
    ecb->InUse = DRV_INUSE_LISTENING;
    ecb->CompletionCode = DRV_CC_OK;
    drv.posted_seq[drv.nposted] = ++drv.seq;
    drv.posted[drv.nposted++] = ecb;
}

void drv_cancel(ECB *ecb) {
    // A block that is not posted (a listen that has had its packet, a send) has nothing
    // to cancel, and what waits in the pipe is delivered by the next poll as usual.
    int posted = ecb ? drv_find_posted(ecb) : -1;
    if (posted < 0) return;
    if (!drv.in_pump && !drv_found_empty_while_posted(posted)) drv_pump();
    int i = drv_find_posted(ecb);
    if (i < 0) return;
    drv_unpost(i);
    ecb->InUse = 0;
    ecb->CompletionCode = DRV_CC_CANCELLED;
}

void drv_get_address(uint8_t out[10]) {
    drv_ensure_pipe();
    memcpy(out, g_cfg.network, 4);
    memcpy(out + 4, drv.pipe_open ? drv.node : g_cfg.node, 6);
}

void drv_pump() {
    if (drv.in_pump || !drv_revive()) return;
    drv.in_pump = true;
    drv.empty_at = 0;
    for (int i = 0; i < DRV_MAX_READS_PER_PUMP; i++) {
        ssize_t n = drv.pipe.recv(&drv.pipe, drv_rxbuf, sizeof drv_rxbuf);
        if (n < 0) {
            drv_found_empty();
            break;
        }
        if (n < 14) continue;  // libvdeplug control reads, our own outgoing copies
        drv_take_frame(drv_rxbuf, (size_t)n);
    }
    if (drv.pipe.broken) drv_pipe_died();
    drv.in_pump = false;
}

// After a poll: the frame it saw is read without asking the pipe first whether one is
// there. Where the pipe reads all that waits in one call, that call also tells that the
// pipe is empty behind them, so the cancel that follows a reply reads nothing again;
// otherwise whatever came behind the frame waits for the next poll or pump.
void drv_pump_ready() {
    if (!drv.pipe_open || drv.in_pump) return;
    drv.in_pump = true;
    drv.empty_at = 0;  // what came behind this frame is not known
    if (drv.pipe.recv_burst) {
        ssize_t lens[DRV_BURST];
        int n = drv.pipe.recv_burst(&drv.pipe, drv_rxburst[0], sizeof drv_rxburst[0], lens, DRV_BURST);
        for (int i = 0; i < n; i++)
            if (lens[i] >= 14) drv_take_frame(drv_rxburst[i], (size_t)lens[i]);
        if (n >= 0 && n < DRV_BURST) drv_found_empty();
    } else {
        ssize_t n = netpipe_recv_ready(&drv.pipe, drv_rxbuf, sizeof drv_rxbuf);
        if (n >= 14) drv_take_frame(drv_rxbuf, (size_t)n);
    }
    if (drv.pipe.broken) drv_pipe_died();
    drv.in_pump = false;
}

bool drv_listening() { return drv.nposted > 0; }

int drv_fd() { return drv.pipe_open && drv.pipe.fd ? drv.pipe.fd(&drv.pipe) : -1; }

void drv_shutdown() {
    if (drv.pipe_open) netpipe_close(&drv.pipe);
    for (int i = 0; i < drv.nposted; i++) {
        drv.posted[i]->InUse = 0;
        drv.posted[i]->CompletionCode = DRV_CC_CANCELLED;
    }
    drv = DrvState{};
    drv_stats = DrvStats{};
}

void drv_use_pipe(NetPipe *p) {
    drv_shutdown();
    drv.pipe = *p;
    drv.pipe_open = true;
    drv.err[0] = '\0';
    memcpy(drv.node, p->has_mac ? p->mac : g_cfg.node, 6);
}
