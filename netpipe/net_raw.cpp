// Frame pipe on a real network interface: a raw packet socket (needs root or
// CAP_NET_RAW) that sees every frame of the interface, including the three 802.x types.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netpipe/mono.h"
#include "netpipe/netpipe.h"
#include "slog/slog.h"

struct RawState {
    int fd;
    int ifindex;
    char ifname[IFNAMSIZ];
    int64_t link_checked_ns;  // when the interface's flags were last read
};

// The screen only shows its retry line when the interface is down or has no carrier; the
// reason goes to the system log, once per change. Read at the open, after a failed send,
// and at most once a second while frames go out.
static void raw_note_link(RawState *st, int send_errno) {
    st->link_checked_ns = plat::mono_ns();
    ifreq ifr{};
    memcpy(ifr.ifr_name, st->ifname, sizeof ifr.ifr_name);
    if (ioctl(st->fd, SIOCGIFFLAGS, &ifr) < 0) return;
    if (!(ifr.ifr_flags & IFF_UP)) slog_cause("link", "network %s: the interface is down", st->ifname);
    else if (!(ifr.ifr_flags & IFF_RUNNING))
        slog_cause("link", "network %s: no carrier (the cable or the switch port)", st->ifname);
    else if (send_errno != 0)
        slog_cause("link", "network %s: a send was refused: %s", st->ifname, strerror(send_errno));
    else slog_resolved("link", "network %s: the interface is up with a carrier", st->ifname);
}

static RawState *raw_state(NetPipe *p) { return static_cast<RawState *>(p->state); }

static int raw_pipe_fd(NetPipe *p) { return p->state ? raw_state(p)->fd : -1; }

// Frames this socket sent come back as outgoing copies; they read as length 0 so the
// caller skips them and keeps draining.
static ssize_t raw_pipe_recv(NetPipe *p, uint8_t *buf, size_t cap) {
    if (!p->state) return -1;
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(raw_state(p)->fd, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 0) {
        // An interface that went down reports it on every read: the socket is opened anew.
        if (netpipe_errno_is_fatal(errno)) p->broken = true;
        return (errno == EINTR) ? 0 : -1;
    }
    if (from.sll_pkttype == PACKET_OUTGOING) return 0;
    return n;
}

// The frames waiting, in one call; outgoing copies read as length 0, as in recv.
static int raw_pipe_recv_burst(NetPipe *p, uint8_t *bufs, size_t cap, ssize_t *lens, int max) {
    if (!p->state) return -1;
    sockaddr_ll from[NETPIPE_MANY_MAX];
    int n = netpipe_recv_many(raw_state(p)->fd, bufs, cap, lens, max, from, sizeof from[0]);
    if (n < 0 && netpipe_errno_is_fatal(errno)) p->broken = true;
    for (int i = 0; i < n; i++)
        if (from[i].sll_pkttype == PACKET_OUTGOING) lens[i] = 0;
    return n;
}

static ssize_t raw_pipe_send(NetPipe *p, const uint8_t *frame, size_t len) {
    if (!p->state || len < 14) return -1;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = raw_state(p)->ifindex;
    to.sll_halen = 6;
    memcpy(to.sll_addr, frame, 6);
    ssize_t n = sendto(raw_state(p)->fd, frame, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    int e = n < 0 ? errno : 0;
    if (n < 0 && netpipe_errno_is_fatal(errno)) p->broken = true;
    if (e != 0 || plat::mono_ns() - raw_state(p)->link_checked_ns > 1000000000LL) raw_note_link(raw_state(p), e);
    errno = e ? e : errno;
    return n;
}

static void raw_pipe_close(NetPipe *p) {
    if (p->state) {
        close(raw_state(p)->fd);
        free(p->state);
    }
    p->state = nullptr;
}

// Why the raw socket was refused. The usual cause on a line PC is a program without the
// capability for raw frames: the message says how to grant it.
static void raw_socket_refused(const char *ifname, char *err, size_t errlen) {
    if (errno != EPERM && errno != EACCES) {
        snprintf(err, errlen, "raw socket on %s: %s", ifname, strerror(errno));
        return;
    }
    char exe[512];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    snprintf(err, errlen,
             "permission denied for a raw socket on interface %s; run as root, or grant the capability once: "
             "sudo setcap cap_net_raw+ep %s",
             ifname, n > 0 ? exe : "qcstation");
}

static bool raw_open(const char *ifname, bool promisc, NetPipe *out, char *err, size_t errlen) {
    if (strlen(ifname) >= IFNAMSIZ) {
        snprintf(err, errlen, "interface name too long: %s", ifname);
        return false;
    }
    int ifindex = (int)if_nametoindex(ifname);
    if (ifindex == 0) {
        snprintf(err, errlen, "no network interface %s", ifname);
        return false;
    }
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        raw_socket_refused(ifname, err, errlen);
        return false;
    }
    ifreq ifr{};
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0 || ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
        snprintf(err, errlen, "%s is not an Ethernet interface", ifname);
        close(fd);
        return false;
    }
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifindex;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0) {
        snprintf(err, errlen, "bind to %s: %s", ifname, strerror(errno));
        close(fd);
        return false;
    }
    // The membership belongs to the socket: the kernel drops it when the socket closes,
    // so a simulator that dies leaves the interface as it found it.
    if (promisc) {
        packet_mreq mr{};
        mr.mr_ifindex = ifindex;
        mr.mr_type = PACKET_MR_PROMISC;
        if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) < 0) {
            snprintf(err, errlen, "promiscuous mode on %s: %s", ifname, strerror(errno));
            close(fd);
            return false;
        }
    }
    auto *st = static_cast<RawState *>(calloc(1, sizeof(RawState)));
    if (!st) {
        snprintf(err, errlen, "out of memory");
        close(fd);
        return false;
    }
    st->fd = fd;
    st->ifindex = ifindex;
    memcpy(st->ifname, ifr.ifr_name, sizeof st->ifname);
    raw_note_link(st, 0);
    memset(out, 0, sizeof *out);
    out->fd = raw_pipe_fd;
    out->recv = raw_pipe_recv;
    out->recv_burst = raw_pipe_recv_burst;
    out->send = raw_pipe_send;
    out->close = raw_pipe_close;
    out->state = st;
    memcpy(out->mac, ifr.ifr_hwaddr.sa_data, 6);
    out->has_mac = true;
    return true;
}

bool netpipe_open_raw(const char *ifname, NetPipe *out, char *err, size_t errlen) {
    return raw_open(ifname, false, out, err, errlen);
}

bool netpipe_open_raw_promisc(const char *ifname, NetPipe *out, char *err, size_t errlen) {
    return raw_open(ifname, true, out, err, errlen);
}
