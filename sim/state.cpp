// The running fixture: simulated time, which unit is attached, the route of incoming
// frames to the devices, the timed queue of outgoing packets, and the log.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "netpipe/ethframe.h"
#include "netpipe/mono.h"
#include "sim/sim.h"

double sim_real_now() { return (double)plat::mono_ns() / 1e9; }

double sim_now(const SimState *st) { return (sim_real_now() - st->start_real) * 1000.0 * st->rate; }

// splitmix64: every seed, small ones too, gives a well-mixed stream from its first value.
static uint64_t sim_splitmix(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void sim_seed(SimState *st, uint64_t seed) {
    // One stream per direction, so what is lost on the way in has no bearing on what is
    // lost on the way out; each starts from its own mix of the seed.
    for (int i = 0; i < 2; i++) {
        uint64_t s = seed ^ (0xA0761D6478BD642Full * (uint64_t)(i + 1));
        st->rng[i] = sim_splitmix(&s);
    }
}

uint32_t sim_random(SimState *st, SimDir dir) { return (uint32_t)(sim_splitmix(&st->rng[(int)dir]) >> 33); }

bool sim_chance(SimState *st, SimDir dir, double p) {
    // 53 random bits as a fraction in [0, 1).
    return (double)(sim_splitmix(&st->rng[(int)dir]) >> 11) * 0x1.0p-53 < p;
}

bool sim_lost(SimState *st, const SimDevice *d, SimReq req, SimDir dir) {
    if (d->loss_requests && !(d->loss_requests & sim_req_bit(req))) return false;
    bool lost = false;
    if (d->loss > 0 && sim_chance(st, dir, d->loss)) lost = true;
    if (dir == SimDir::Out && d->reply_loss > 0 && sim_chance(st, dir, d->reply_loss)) lost = true;
    return lost;
}

void sim_hex(const uint8_t *b, int n, char *out) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < n; i++) {
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 15];
    }
    out[2 * n] = '\0';
}

void sim_line_uint(SimLine *l, unsigned long v, int width, char pad) {
    char digits[24];
    char *const end = digits + sizeof digits;
    char *p = end;
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (end - p < width && p > digits) *--p = pad;
    size_t n = (size_t)(end - p), room = sizeof l->text - l->len;
    if (n > room) n = room;
    memcpy(l->text + l->len, p, n);
    l->len += n;
}

void sim_line_hex(SimLine *l, const uint8_t *b, int n) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < n && l->len + 2 <= sizeof l->text; i++) {
        l->text[l->len++] = digits[b[i] >> 4];
        l->text[l->len++] = digits[b[i] & 15];
    }
}

void sim_line_hex16(SimLine *l, unsigned v) {
    const uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    sim_line_hex(l, b, 2);
}

void sim_line_add(SimLine *l, const SimLine &more) {
    size_t n = sizeof l->text - l->len < more.len ? sizeof l->text - l->len : more.len;
    memcpy(l->text + l->len, more.text, n);
    l->len += n;
}

void sim_note_set(SimLine *note, const char *text) {
    note->len = 0;
    sim_line_str(note, text);
}

void sim_note_add(SimLine *note, const char *text) {
    if (note->len) sim_line_str(note, " ");
    sim_line_str(note, text);
}

void sim_line_head(SimLine *l, const char *dir, unsigned function, unsigned subfunction, SimReq kind, unsigned seq,
                   const uint8_t *conn) {
    sim_line_str(l, dir);
    sim_line_str(l, " ");
    sim_line_hex16(l, function);
    sim_line_str(l, "/");
    sim_line_hex16(l, subfunction);
    sim_line_str(l, " ");
    sim_line_str(l, sim_req_name(kind));
    sim_line_str(l, " seq=");
    sim_line_uint(l, seq);
    sim_line_str(l, " conn=");
    sim_line_hex(l, conn, 2);
}

// "[   12.345] TAG ": the time as whole milliseconds gives the text of "%10.3f" of the
// seconds.
static void sim_line_prefix(SimState *st, const char *tag, SimLine *l) {
    const unsigned long ms = (unsigned long)(sim_now(st) + 0.5);
    sim_line_str(l, "[");
    sim_line_uint(l, ms / 1000, 6);
    sim_line_str(l, ".");
    sim_line_uint(l, ms % 1000, 3, '0');
    sim_line_str(l, "] ");
    sim_line_str(l, tag);
    sim_line_str(l, " ");
}

// Past this much buffered, the log is written out without waiting for the delay. The
// stream's own buffer (set up in main) is larger, so it never writes out half a line.
constexpr size_t SIM_LOG_MAX_UNWRITTEN = 256 * 1024;

static void sim_log_logged(SimState *st, size_t bytes) {
    if (st->log_unwritten == 0) st->log_unwritten_since = sim_real_now();
    st->log_unwritten += bytes;
    if (st->log_unwritten >= SIM_LOG_MAX_UNWRITTEN) sim_log_write(st);
}

void sim_log_write(SimState *st) {
    if (st->log) fflush(st->log);
    st->log_unwritten = 0;
}

int sim_log_due_in_ms(const SimState *st) {
    if (st->log_unwritten == 0) return -1;
    double ms = SIM_LOG_DELAY_MS - (sim_real_now() - st->log_unwritten_since) * 1000.0;
    return ms <= 0 ? 0 : (int)ms + 1;
}

void sim_log_write_if_due(SimState *st) {
    if (sim_log_due_in_ms(st) == 0) sim_log_write(st);
}

void sim_log_line(SimState *st, const char *tag, const SimLine &body) {
    if (!st->log) return;
    SimLine l;
    sim_line_prefix(st, tag, &l);
    // One write into the stream's buffer for the whole line; only this thread logs.
    char line[sizeof l.text + sizeof body.text + 1];
    memcpy(line, l.text, l.len);
    memcpy(line + l.len, body.text, body.len);
    const size_t n = l.len + body.len + 1;
    line[n - 1] = '\n';
    fwrite_unlocked(line, 1, n, st->log);
    sim_log_logged(st, n);
}

void sim_log(SimState *st, const char *tag, const char *fmt, ...) {
    if (!st->log) return;
    SimLine l;
    sim_line_prefix(st, tag, &l);
    fwrite(l.text, 1, l.len, st->log);
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(st->log, fmt, ap);
    va_end(ap);
    putc('\n', st->log);
    sim_log_logged(st, l.len + (n > 0 ? (size_t)n : 0) + 1);
}

SimDevice *sim_attached(SimState *st) {
    if (st->attached < 0 || st->attached >= (int)st->sc.units.size()) return nullptr;
    return &st->sc.units[st->attached];
}

bool sim_reachable(const SimState *st, const SimDevice *d) { return sim_now(st) >= d->unreachable_until; }

void sim_attach(SimState *st, int index) {
    if (SimDevice *old = sim_attached(st)) {
        sim_log(st, old->tag.c_str(), "EVENT detached");
        sim_release_image(old);
    }
    st->attached = -1;
    if (index < 0 || index >= (int)st->sc.units.size()) {
        sim_log(st, "fixture", "EVENT no unit attached");
        return;
    }
    st->attached = index;
    st->next_unit = index + 1;
    SimDevice *u = &st->sc.units[index];
    u->addressed = false;
    u->unreachable_until = 0;
    u->pending = SimRestart::None;
    u->ping_miss_left = 0;
    u->stale_due = false;
    u->last_ping.clear();
    u->seq_after_media = -1;
    for (auto &b : st->port_buf) b.clear();
    char mac[13], label[13], name[16];
    sim_hex(u->node, 6, mac);
    sim_hex(u->label, 6, label);
    sim_server_name(u, name);
    sim_log(st, u->tag.c_str(), "EVENT attached mac=%s label=%s name=%s fw=%d.%02d", mac, label, name,
            u->fw[SIM_VER_MAJOR], u->fw[SIM_VER_MINOR]);
}

static void sim_put_frame(SimState *st, const uint8_t dst[6], const uint8_t src[6], const uint8_t *ipx,
                          size_t ipx_len) {
    uint8_t frame[ETH_MAX_FRAME + 64];
    size_t n = eth_build(st->frame, dst, src, ipx, ipx_len, frame, sizeof frame);
    if (n == 0 || st->pipe.send(&st->pipe, frame, n) < 0)
        sim_log(st, "fixture", "ERROR could not send a frame of %zu bytes", ipx_len);
}

void sim_send_at(SimState *st, double due, const uint8_t dst[6], const uint8_t src[6], const uint8_t *ipx,
                 size_t ipx_len) {
    // A packet due now leaves at once, unless packets due earlier still wait (they go
    // first, from sim_run_due) or sim_run_due is sending a batch of its own.
    bool now = !st->in_run_due && due <= sim_now(st);
    for (size_t i = 0; now && i < st->pending.size(); i++) now = st->pending[i].due > due;
    if (now) {
        sim_put_frame(st, dst, src, ipx, ipx_len);
        return;
    }
    SimPending p;
    p.due = due;
    memcpy(p.dst, dst, 6);
    memcpy(p.src, src, 6);
    p.ipx.assign(ipx, ipx + ipx_len);
    st->pending.push_back(std::move(p));
}

static bool sim_is_own(SimState *st, const uint8_t *mac) {
    for (const auto &d : st->sc.testers)
        if (memcmp(d.node, mac, 6) == 0) return true;
    for (const auto &d : st->sc.devices)
        if (memcmp(d.node, mac, 6) == 0) return true;
    const SimDevice *u = sim_attached(st);
    return u && memcmp(u->node, mac, 6) == 0;
}

// The kind of request an IPX packet carries, Unknown when it is too short for one.
static SimReq sim_packet_req(const uint8_t *ipx, size_t len, NpcHeader *h) {
    *h = NpcHeader{};
    if (len < IPX_HEADER_LEN + NPC_HEADER_LEN) return SimReq::Unknown;
    memcpy(h, ipx + IPX_HEADER_LEN, sizeof *h);
    return sim_classify(be16(&h->Function), be16(&h->SubFunction));
}

// A request for one device: lost on the way in, held back by the device's delay, or
// handled at once.
static void sim_deliver(SimState *st, SimDevice *d, const EthView &v, SimReq req) {
    if (sim_lost(st, d, req, SimDir::In)) {
        sim_log(st, d->tag.c_str(), "LOST request of %zu bytes on the way in", v.ipx_len);
        return;
    }
    if (d->delay_ms <= 0) {
        sim_handle(st, d, v.ipx, v.ipx_len, v.src);
        return;
    }
    SimPending p;
    p.is_request = true;
    p.tag = d->tag;
    p.due = sim_now(st) + d->delay_ms;
    memcpy(p.src, v.src, 6);
    p.ipx.assign(v.ipx, v.ipx + v.ipx_len);
    st->pending.push_back(std::move(p));
}

void sim_frame_in(SimState *st, const uint8_t *frame, size_t len) {
    EthView v;
    if (!eth_parse(frame, len, &v) || v.ipx_len < IPX_HEADER_LEN) return;
    IPXHeader head;
    memcpy(&head, v.ipx, sizeof head);
    // Only the device socket is served; our own frames may come back on some pipes.
    if (memcmp(head.Destination.Socket, NPC_DEVICE_SOCKET, 2) != 0 || sim_is_own(st, v.src)) return;
    NpcHeader h;
    const SimReq req = sim_packet_req(v.ipx, v.ipx_len, &h);
    static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const bool broadcast = memcmp(v.dst, bcast, 6) == 0;
    bool taken = broadcast;
    sim_for_active(st, [&](SimDevice *d) {
        if (!broadcast && memcmp(v.dst, d->node, 6) != 0) return;
        taken = true;
        sim_deliver(st, d, v, req);
    });
    // A request for a node where no device is (a detached unit, a mistyped address) is
    // worth a line: the station will wait for it in vain.
    if (!taken && v.ipx_len >= IPX_HEADER_LEN + NPC_HEADER_LEN) {
        char to[13];
        sim_hex(v.dst, 6, to);
        sim_log(st, "fixture", "IGNORE %04X/%04X %s seq=%u to=%s (no device on that node)", be16(&h.Function),
                be16(&h.SubFunction), sim_req_name(req), be16(&h.SequenceNumber), to);
    }
}

double sim_next_due(const SimState *st) {
    double due = -1;
    for (const auto &p : st->pending)
        if (due < 0 || p.due < due) due = p.due;
    if (st->attached >= 0 && st->attached < (int)st->sc.units.size()) {
        const SimDevice &u = st->sc.units[st->attached];
        if (u.pending != SimRestart::None && (due < 0 || u.pending_at < due)) due = u.pending_at;
    }
    return due;
}

void sim_run_due(SimState *st) {
    double now = sim_now(st);
    if (SimDevice *u = sim_attached(st))
        if (u->pending != SimRestart::None && u->pending_at <= now) sim_start_pending(st, u);
    if (st->pending.empty()) return;
    // Take the due entries out first: handling a request may queue new ones.
    std::vector<SimPending> due;
    for (size_t i = 0; i < st->pending.size();) {
        if (st->pending[i].due <= now) {
            due.push_back(std::move(st->pending[i]));
            st->pending.erase(st->pending.begin() + (long)i);
        } else {
            i++;
        }
    }
    std::stable_sort(due.begin(), due.end(), [](const SimPending &a, const SimPending &b) { return a.due < b.due; });
    st->in_run_due = true;
    for (const auto &p : due) {
        if (p.is_request) {
            sim_for_active(st, [&](SimDevice *d) {
                if (d->tag == p.tag) sim_handle(st, d, p.ipx.data(), p.ipx.size(), p.src);
            });
            continue;
        }
        sim_put_frame(st, p.dst, p.src, p.ipx.data(), p.ipx.size());
    }
    st->in_run_due = false;
}
