// Which board each pass tested, by the rule the station applies when a pass begins: for a
// store that does not keep board ids (schema 1) and for passes read from elsewhere.
#include "report/report.h"

static uint64_t rep_mac_key(const RecMac &m) {
    uint64_t v = 0;
    for (uint8_t b : m) v = v << 8 | b;
    return v;
}

RepBoardOf rep_board_assign(RepBook &book, const RecMac &carried, const std::vector<RepWrite> &writes) {
    RepBoardOf out;
    bool blank = rec_mac_is_blank(carried);
    int64_t found = 0;
    bool shared = false;
    if (!blank && book.find(book.ctx, rep_mac_key(carried), &found, &shared)) {
        out.board = found;
        out.ambiguous = shared;
    } else {
        out.board = ++book.last_board;
    }
    // What the pass left on the board: every address written to it, and the one it came
    // with unless a write was confirmed.
    bool confirmed = false;
    for (const RepWrite &w : writes) {
        confirmed = confirmed || w.confirmed;
        if (!rec_mac_is_blank(w.address)) book.give(book.ctx, rep_mac_key(w.address), out.board);
    }
    if (!blank && !confirmed) book.give(book.ctx, rep_mac_key(carried), out.board);
    return out;
}

namespace {

struct RepMemEntry {
    int64_t board;
    bool shared;
};

bool rep_mem_find(void *ctx, uint64_t address, int64_t *board, bool *shared) {
    auto *m = static_cast<std::map<uint64_t, RepMemEntry> *>(ctx);
    auto it = m->find(address);
    if (it == m->end()) return false;
    *board = it->second.board;
    *shared = it->second.shared;
    return true;
}

void rep_mem_give(void *ctx, uint64_t address, int64_t board) {
    auto *m = static_cast<std::map<uint64_t, RepMemEntry> *>(ctx);
    auto [it, added] = m->emplace(address, RepMemEntry{board, false});
    if (!added && it->second.board != board) it->second = RepMemEntry{board, true};
}

}  // namespace

std::vector<RepWrite> rep_writes_of(const RecPass &p) {
    std::vector<RepWrite> w;
    for (const RecStep &s : p.steps)
        if (s.kind == RecStepKind::MacWrite && s.flag == 1 && s.state != RecStepState::Reserved &&
            (!s.result || *s.result != -1))
            w.push_back(RepWrite{s.address, s.result && *s.result == 0});
    return w;
}

std::vector<RepBoardOf> rep_boards_of(const std::vector<const RecPass *> &ordered) {
    // Passes that the store gave their boards keep them; a station's passes all have one or
    // none, since a store of schema 1 keeps none.
    bool stored = !ordered.empty();
    for (const RecPass *p : ordered) stored = stored && p->board_id;
    if (stored) {
        std::vector<RepBoardOf> out;
        for (const RecPass *p : ordered) out.push_back(RepBoardOf{*p->board_id, p->board_ambiguous});
        return out;
    }
    // One book per station: board ids and addresses are a store's own.
    std::map<std::string, std::map<uint64_t, RepMemEntry>> books;
    std::map<std::string, int64_t> last;
    std::vector<RepBoardOf> out;
    out.reserve(ordered.size());
    for (const RecPass *p : ordered) {
        RepBook b{rep_mem_find, rep_mem_give, &books[p->station_id], last[p->station_id]};
        out.push_back(rep_board_assign(b, p->carried, rep_writes_of(*p)));
        last[p->station_id] = b.last_board;
    }
    return out;
}
