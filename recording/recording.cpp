// The station's calls into the record store, and the one way out when a record cannot be
// written.
#include "recording/recording.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipxapic/ipxapic.h"
#include "netpipe/config.h"
#include "platform/platform.h"
#include "records/sha256.h"
#include "settings/settings.h"

namespace {

// Passes the station's run, passes and steps on to the record store, turning the program's globals
// and raw byte fields into the store's types. recd_open comes first, then recd_run_begin; within
// the run a pass is begun, given its steps and notes, and ended, and recd_run_end closes what is
// left. RecdState holds what must be known before the run begins or outlast a pass. Notes change
// only the pass in memory and reach the file with the next journaled step or the pass's end. Once
// the store is open, a store call that reports failure leads to recd_fail, which does not return.
struct RecdState {
    std::vector<std::string> argv;
    bool training = false, guard = false;
    std::string line;        // QCSTATION_LINE
    bool run_begun = false;  // the run has its record, which every end closes
    bool have_fw = false;
    std::string fw_name;
    int64_t fw_size = 0;
    RecSha256 fw_sha{};
};
RecdState recd;

RecMac recd_mac(const BYTE *m) {
    RecMac r;
    std::memcpy(r.data(), m, 6);
    return r;
}

// The bytes of a device string up to its first zero, never past the field.
std::string recd_bytes(const BYTE *field, size_t len) {
    size_t n = strnlen(reinterpret_cast<const char *>(field), len);
    return std::string(reinterpret_cast<const char *>(field), n);
}

// The name runs on into Location, as the station reads it: 20 bytes of the record.
std::string recd_name_of(const DeviceInformation &info) {
    // Stops the build if a change of the struct would let the 20 bytes run past its end.
    static_assert(offsetof(DeviceInformation, ServerName) + 20 <= sizeof(DeviceInformation));
    return recd_bytes(reinterpret_cast<const BYTE *>(&info) + offsetof(DeviceInformation, ServerName), 20);
}

[[noreturn]] void recd_fail(const RecError &e) {
    // Nothing more is written: the next start closes the run as it closes a killed one.
    rec_close();
    IPXCloseSocket(NPC_SOCKET);
    plat_exit_note(e.text);
    plat_exit(1);
}

// The line's name, as qcstation-line exports it: the name of its file, its store's folder
// and the shipper's instance, so no character that a path or a unit name would carry
// differently.
bool recd_line_name(RecError *err) {
    const char *v = std::getenv("QCSTATION_LINE");
    // Cleared first, so an unset or empty variable leaves no line at all and still counts as
    // success.
    recd.line.clear();
    if (!v || !*v) return true;
    size_t n = std::strlen(v);
    // strspn counts the leading allowed characters, so it equals n only when the whole name is
    // allowed: "line-2" gives 6 of 6, "a/b" stops at 1 of 3 and is refused.
    bool ok = n <= 64 && v[0] != '.' && v[0] != '-' &&
              std::strspn(v, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") == n;
    if (!ok) {
        std::snprintf(err->text, sizeof err->text,
                      "QCSTATION_LINE: not a line's name (up to 64 letters, digits, '_', '.', '-', "
                      "not first '.' or '-')");
        return false;
    }
    recd.line = v;
    return true;
}

}  // namespace

void recd_open() {
    recd.run_begun = false;
    RecError err;
    // The && chain stops at the first failure, so err holds that one's reason. The store comes
    // last: a bad setting ends the program before the store is opened.
    bool ok = rec_env_flag("QCSTATION_TRAINING", &recd.training, &err) &&
              rec_env_flag("QCSTATION_LEDGER_GUARD", &recd.guard, &err) && recd_line_name(&err) &&
              rec_open(rec_default_path(), &err);
    if (!ok) {
        std::fprintf(stderr, "qcstation: %s\n", err.text);
        std::exit(1);
    }
}

void recd_reset() {
    rec_reset();
    recd = RecdState{};
}

bool recd_on() { return rec_is_open(); }

// Read afresh at each call, since it depends on the current phase and on the store as well as on
// the flag.
bool recd_guard() { return recd.guard && phase == 2 && rec_is_open(); }

void recd_keep_command_line(int argc, char **argv) {
    recd.argv.clear();
    for (int i = 0; i < argc; ++i) recd.argv.emplace_back(argv[i]);
}

void recd_run_begin() {
    if (!rec_is_open()) return;
    RecRun run;
    run.argv = recd.argv;
    run.phase = phase;
    run.barcode = Barcode;
    run.fdelay = FDelay;
    run.swdelay = SWDelay;
    run.utp_delay = ChangeUTPDelay;
    run.factory_wait = factory_wait;
    run.check_srvname = check_srvname;
    run.download = DownLoad;
    run.check_model = CheckModel;
    run.check_range = check_range;
    // The count is held to 0..6, the bytes of an address: 9 copies six bytes, and -1 copies none
    // instead of giving assign an end before its start.
    run.mac_head.assign(check_macid, check_macid + (check_macid_num > 6   ? 6
                                                    : check_macid_num < 0 ? 0
                                                                          : check_macid_num));
    std::memcpy(run.mac_low.data(), low_macid, 3);
    std::memcpy(run.mac_high.data(), high_macid, 3);
    if (CheckModel == 1)
        run.model_chosen = recd_bytes(reinterpret_cast<const BYTE *>(UsedModelName), sizeof UsedModelName);
    run.net = g_cfg.net;
    run.frame = cfg_frame_name(g_cfg.frame);
    run.clock_rate = g_cfg.clock_rate;
    run.training = recd.training;
    run.guard = recd.guard;
    run.line = recd.line;
    // An IPX address is a 4-byte network number followed by the 6-byte node, so + 4 skips to the
    // node.
    run.node = recd_mac(interNetwork + 4);
    RecError err;
    if (!rec_run_begin(run, &err)) recd_fail(err);
    recd.run_begun = true;
}

void recd_tester() {
    if (!rec_is_open()) return;
    const DeviceInformation &d = Test_info.DeviceInfo;
    // As the start screen shows it: the letter only when there is one.
    char digits[16];
    // Bytes 3 and 2 are the two numbers and byte 1 the letter: 2, 5 and 'b' give "2.05b", and a
    // zero in byte 1 gives "2.05".
    int n = std::snprintf(digits, sizeof digits, "%d.%02d", d.FWVersion[3], d.FWVersion[2]);
    std::string fw(digits, n > 0 ? (size_t)n : 0);
    if (d.FWVersion[1] != 0) fw.push_back((char)d.FWVersion[1]);
    RecError err;
    if (!rec_run_tester(recd_mac(Test_netaddr.Node), recd_bytes(d.ServerModel, sizeof d.ServerModel), fw, &err))
        recd_fail(err);
}

void recd_run_end(int status) {
    if (!rec_is_open()) return;
    if (!recd.run_begun) {
        rec_close();
        return;
    }
    // Cleared before the writes below, so a second call finds no run begun and does no more than
    // close the store.
    recd.run_begun = false;
    RecError err;
    // Ended by a signal in the middle of a MAC write, a transfer or a reset: the pass stays
    // as journaled, half done, and the next start closes it as interrupted.
    const RecPass &p = rec_pass();
    bool in_step = !p.steps.empty() && p.steps.back().state == RecStepState::Open;
    // rec_pass_end refuses a pass with an open step, so in_step must be tested first. A
    // reservation as last step is not Open: that pass is ended as aborted and its reservation
    // dropped.
    if (recd_pass_open() && !in_step && !rec_pass_end(RecOutcome::Aborted, &err)) recd_fail(err);
    if (!rec_run_end(status, &err)) recd_fail(err);
    rec_close();
}

void recd_firmware(const char *name, const void *bytes, size_t len) {
    if (!rec_is_open() || bytes == nullptr) return;
    // Hashed once here and copied into each later pass that downloads. A null image returns above
    // and leaves an earlier one in force.
    recd.fw_sha = rec_sha256(bytes, len);
    recd.fw_size = (int64_t)len;
    recd.fw_name = name;
    recd.have_fw = true;
}

void recd_pass_begin(bool after_tab) {
    if (!rec_is_open()) return;
    RecError err;
    if (!rec_pass_begin(recd_mac(Current_macid), recd_mac(New_macid), after_tab, &err)) recd_fail(err);
    // The row just inserted has no label or firmware yet. They are set in memory here, and the
    // next step or the pass's end writes them.
    RecPass &p = rec_pass();
    if (Barcode == 1 && phase == 2) p.label = recd_mac(New_macid);
    if (DownLoad == 1 && recd.have_fw) {
        p.fw_file = recd.fw_name;
        p.fw_size = recd.fw_size;
        p.fw_sha256 = recd.fw_sha;
    }
}

void recd_pass_end(RecOutcome how) {
    if (!rec_is_open() || !recd_pass_open()) return;
    RecError err;
    if (!rec_pass_end(how, &err)) recd_fail(err);
}

bool recd_pass_open() {
    // With no pass open rec_pass() hands out a blank one, so the outcome alone cannot tell; a
    // begun pass is known by its record_id, which is drawn at random when it begins.
    return rec_is_open() && rec_pass().outcome == RecOutcome::Open && !rec_pass().record_id.empty();
}

bool recd_guard_allows() {
    if (!recd_guard()) return true;
    RecError err;
    std::string other;
    // With the guard off the function has already returned true, with no check and no reservation.
    // A refusal is noted as an event and leaves the pass open, so another address can be tried; an
    // error falls out of the switch into recd_fail, which is why no return follows.
    switch (rec_ledger_allows(recd_mac(New_macid), recd_mac(Current_macid), &other, &err)) {
    case RecGuard::Allowed: return true;
    case RecGuard::Refused: recd_event(RecEventKind::GuardRefused, New_macid); return false;
    case RecGuard::Error: break;
    }
    recd_fail(err);
}

void recd_step_begin(RecStepKind kind, const BYTE *address, int16_t flag) {
    if (!recd_pass_open()) return;
    RecError err;
    // The commit happens inside this call. If it fails the station ends here, so the caller never
    // goes on to send a frame for a step that is not in the file.
    if (!rec_step_begin(kind, recd_mac(address), flag, &err)) recd_fail(err);
}

void recd_step_end(int16_t result) {
    if (!recd_pass_open()) return;
    RecError err;
    if (!rec_step_end(result, &err)) recd_fail(err);
}

void recd_event(RecEventKind kind, const BYTE *address, int16_t value) {
    if (!recd_pass_open()) return;
    RecMac m;
    if (address != nullptr) m = recd_mac(address);
    // A missing address is passed as null, which keeps it distinct from an address of six zero
    // bytes.
    rec_pass_event(kind, address != nullptr ? &m : nullptr, value);
}

void recd_another_address() {
    if (!recd_pass_open()) return;
    recd_event(RecEventKind::AnotherAddress, New_macid);
    // Only the address to be given changes. The address the unit was found with stays, and so does
    // the board chosen from it when the pass began.
    rec_pass().new_address = recd_mac(New_macid);
    if (Barcode == 1 && phase == 2) rec_pass().label = recd_mac(New_macid);
}

void recd_identified(const DeviceInformation &info, const char *hw, const char *rom, const char *fw) {
    if (!recd_pass_open()) return;
    RecPass &p = rec_pass();
    p.model = recd_bytes(info.ServerModel, sizeof info.ServerModel);
    // hw, rom and fw must not be null, since they are assigned to strings.
    p.hw_version = hw;
    p.rom_version = rom;
    p.fw_version = fw;
    p.server_name = recd_name_of(info);
    if (CheckModel == 1) {
        // One byte longer than UsedModelName and zeroed, so a name that fills the whole field
        // still ends in a zero. The comparison is exact: "AB" against "AB " is Wrong. Without
        // CheckModel the check stays as not made.
        char used[sizeof UsedModelName + 1] = {};
        std::memcpy(used, UsedModelName, sizeof UsedModelName);
        p.model_check = p.model == used ? RecCheck::Right : RecCheck::Wrong;
    }
}

void recd_server_name(const DeviceInformation &info) {
    if (recd_pass_open()) rec_pass().server_name = recd_name_of(info);
}

void recd_tested(const BYTE *macid) {
    if (recd_pass_open()) rec_pass().tested = recd_mac(macid);
}

void recd_identifications(int16_t good) {
    if (recd_pass_open()) rec_pass().ident_replies = good;
}

void recd_check(RecCheck *which, bool wrong) {
    // The caller takes the pointer from rec_pass() before this call; with no pass open it points
    // into the blank pass and is left alone.
    if (recd_pass_open()) *which = wrong ? RecCheck::Wrong : RecCheck::Right;
}

void recd_row(int16_t index, int16_t screen_row, uint32_t snd, uint32_t rcv, uint32_t error, int16_t state) {
    if (!recd_pass_open()) return;
    // Columns 5 to 20 are 16 characters, plus one for the final zero.
    char label[17];
    int n = 0;
    for (int c = 5; c < 21; ++c) label[n++] = (char)vid_char_at(screen_row, c);
    while (n > 0 && label[n - 1] == ' ') --n;
    // A label drawn in columns 7 to 9 with spaces around it ends as those three characters. An
    // all-blank one has n = 0 already, so start stays 0 and the label is empty.
    int start = 0;
    while (start < n && label[start] == ' ') ++start;
    label[n] = '\0';
    // A negative index turns into a huge size_t, which rec_pass_row drops with the others above
    // 64.
    rec_pass_row((size_t)index, label + start, snd, rcv, error, state);
}

void recd_banner(int16_t state) {
    if (!recd_pass_open()) return;
    RecPass &p = rec_pass();
    // Tests whether a banner was noted, not its value, so a first banner of 0 is kept too. Banners
    // 1 then 0 leave first_banner 1 and banner 0, and the last one decides between passed and
    // failed in rec_pass_end.
    if (!p.first_banner) p.first_banner = state;
    p.banner = state;
}
