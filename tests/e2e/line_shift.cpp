// The shift driver: starts qcsim and the station, answers every end screen as an operator
// would, records each pass's claim once, cuts the growing log into passes and checks them
// in step, samples both programs' memory and descriptors from /proc, and at the end holds
// the record store's firmware transfers against the images qcsim logged.
#include "tests/e2e/line_shift.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "records/sha256.h"
#include "tests/support/log_evidence.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"
#include "tests/support/tmux_harness.h"

namespace {

constexpr double LS_SCREEN_WAIT = 60;  // seconds for a screen of the start-up to appear

double ls_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void ls_sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

long ls_rss_kb(int pid) {
    std::string status = test_read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nVmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 7, nullptr, 10);
}

long ls_fds_once(int pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    long n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// The fewest descriptors over a few looks a little apart: a file that is open only for
// a moment (the screen dump on its way, a saved image) is not a descriptor kept.
long ls_fds(int pid) {
    long least = -1;
    for (int i = 0; i < 5; i++) {
        long n = ls_fds_once(pid);
        if (n >= 0 && (least < 0 || n < least)) least = n;
        ls_sleep_ms(2);
    }
    return least;
}

// The child of `parent` whose command is `comm`, -1 when there is none.
int ls_child(int parent, const std::string &comm) {
    DIR *d = opendir("/proc");
    if (!d) return -1;
    int found = -1;
    while (dirent *e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = test_read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        int ppid = std::atoi(stat.c_str() + close + 4);  // after ") S "
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) found = pid;
    }
    closedir(d);
    return found;
}

// A variable of this process as it was before the shift set it.
struct LsSavedVar {
    std::string name;
    bool was_set = false;
    std::string value;
};

// qcsim inherits its environment from this process: the shift's variables are set here
// while it starts.
std::vector<LsSavedVar> ls_env_set(const std::vector<std::string> &env) {
    std::vector<LsSavedVar> saved;
    for (const std::string &e : env) {
        const size_t eq = e.find('=');
        if (eq == std::string::npos) continue;
        LsSavedVar v;
        v.name = e.substr(0, eq);
        const char *old = std::getenv(v.name.c_str());
        v.was_set = old != nullptr;
        if (old) v.value = old;
        saved.push_back(v);
        setenv(v.name.c_str(), e.c_str() + eq + 1, 1);
    }
    return saved;
}

void ls_env_restore(const std::vector<LsSavedVar> &saved) {
    for (const LsSavedVar &v : saved) {
        if (v.was_set) setenv(v.name.c_str(), v.value.c_str(), 1);
        else unsetenv(v.name.c_str());
    }
}

// Everything one shift holds; released by ls_close on every way out.
struct LsShift {
    ShiftSetup setup;
    ShiftResult *out = nullptr;
    std::string dir, image_crc, store;
    SimFixture sim;
    TmuxSession tmux;
    int station_pid = -1;
    EvTail tail;
    EvSplitter split;
    EvImages images;
    std::vector<EvClaim> claims;  // one per pass, in order
    bool download_seen = false;   // "Download Completed" in the pass under way
    bool no_unit_left = false;    // qcsim has attached the last unit's successor: none
    bool sync_seen = false;
    int syncs_seen = 0;
};

// Takes in what qcsim logged since the last call and checks every pass that the log has
// closed and the screen has ended.
void ls_follow_log(LsShift *sh) {
    std::vector<std::string> lines;
    ev_tail_read(&sh->tail, &lines);
    for (const std::string &text : lines) {
        EvLine l;
        if (!ev_parse_line(text, &l)) continue;
        if (l.device == "fixture" && text.find("EVENT no unit attached") != std::string::npos) sh->no_unit_left = true;
        if (l.device == "control" && l.dir == "COMMAND" && l.name == "sync" && ++sh->syncs_seen == sh->sim.syncs)
            sh->sync_seen = true;
        ev_split_feed(&sh->split, l);
        ev_images_feed(&sh->images, l);
    }
    ShiftResult *r = sh->out;
    while (r->checked < (int)sh->claims.size() && r->checked < (int)sh->split.done.size()) {
        EvPass &p = sh->split.done[(size_t)r->checked];
        const EvClaim &c = sh->claims[(size_t)r->checked];
        for (const std::string &b : ev_check(c, p, EvExpect{sh->image_crc}))
            r->problems.push_back("pass " + std::to_string(r->checked + 1) + ": " + b + "\n" + c.screen);
        // A long shift keeps only what is still to be checked.
        if (sh->setup.keep) {
            r->claims.push_back(c);
            r->log.push_back(p);
        }
        std::vector<EvLine>().swap(p.lines);
        r->checked++;
    }
}

void ls_sample(LsShift *sh) {
    ShiftSample s;
    s.units = sh->out->passes;
    s.station_rss_kb = ls_rss_kb(sh->station_pid);
    s.station_fds = ls_fds(sh->station_pid);
    s.sim_rss_kb = ls_rss_kb(sh->sim.pid);
    s.sim_fds = ls_fds(sh->sim.pid);
    sh->out->samples.push_back(s);
}

bool ls_wait(LsShift *sh, const std::string &text, int row, int col, std::string *err) {
    if (tmux_wait_text(sh->tmux, text, row, col, LS_SCREEN_WAIT)) return true;
    *err = "\"" + text + "\" did not appear\n" + tmux_capture(sh->tmux);
    return false;
}

// The station's start: the start screen, the firmware file, the waiting screen.
bool ls_start(LsShift *sh, std::string *err) {
    sh->dir = test_tmpdir("shift");
    if (sh->dir.empty()) {
        *err = "no temporary folder";
        return false;
    }
    const std::string image = sh->dir + "/fw.bin";
    if (!sim_write_fwimage(image)) {
        *err = "qcsim fwimage failed";
        return false;
    }
    sh->image_crc = ev_crc32_hex(test_read_file(image));
    sh->out->image_crc32 = sh->image_crc;
    const std::vector<LsSavedVar> saved = ls_env_set(sh->setup.env);
    const bool sim_up = sim_start(&sh->sim, sh->setup.scenario, sh->setup.rate, err, {"--auto"});
    ls_env_restore(saved);
    if (!sim_up) return false;
    sh->tail.path = sh->sim.log_path;
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", sh->setup.rate);
    std::vector<std::string> env = sh->setup.env;
    env.push_back("QCSTATION_NET=" + sh->sim.locator);
    env.push_back(std::string("QCSTATION_CLOCK_RATE=") + rate);
    // The shift keeps a store of its own: the image each record names is held against the
    // one the unit received.
    sh->store = sh->dir + "/shift.db";
    env.push_back("QCSTATION_RECORDS=" + sh->store);
    // Phase 1 with the download for every unit; FDelay, SWDelay, ChangeUTPDelay and
    // factory_wait 0, so the fixed waits are the shortest the station has.
    if (!tmux_start(&sh->tmux, "cd " + sh->dir + " && " QCSTATION_BIN " 0 0 0 0 0 0 0 0 0 1 D", env, "shift")) {
        *err = "tmux did not start";
        return false;
    }
    if (!ls_wait(sh, "QC Tester : Phase 1", 24, 60, err) || !tmux_send_keys(sh->tmux, {"Space"}) ||
        !ls_wait(sh, "Please input file name of firmware : ", 5, 10, err) ||
        !tmux_send_keys(sh->tmux, {"fw.bin", "Enter"}) ||
        !ls_wait(sh, "Waiting for Testing Print Server . . .", 10, 15, err))
        return false;
    int pane = std::atoi(tmux_command(sh->tmux, {"display-message", "-p", "-t", "qc", "#{pane_pid}"}).c_str());
    sh->station_pid = ls_child(pane, "qcstation");
    if (sh->station_pid < 0) {
        *err = "the station's process was not found under the pane's shell";
        return false;
    }
    return tmux_send_keys(sh->tmux, {"Space"});
}

// Records the pass that has just ended on the screen, answers it with SPACE and waits
// until the screen has moved on, so that each end screen counts once.
bool ls_end_of_pass(LsShift *sh, const TmuxScreen &scr, EvOutcome outcome, std::string *err) {
    ShiftResult *r = sh->out;
    EvClaim c = ev_read_claim(scr, outcome, sh->download_seen);
    sh->download_seen = false;
    r->passes++;
    r->ok += outcome == EvOutcome::Pass;
    r->failures += outcome == EvOutcome::Failure;
    r->download_failed += outcome == EvOutcome::DownloadFailed;
    r->downloads_completed += c.download_completed;
    sh->claims.push_back(c);
    if (sh->setup.sample_every > 0 && r->passes % sh->setup.sample_every == 0) ls_sample(sh);
    // Every image qcsim saves is half a megabyte: a long shift keeps none of them.
    if (!sh->setup.keep) {
        test_rmtree(sh->sim.download_dir);
        mkdir(sh->sim.download_dir.c_str(), 0700);
    }
    if (!tmux_send_keys(sh->tmux, {"Space"})) {
        *err = "send-keys failed";
        return false;
    }
    for (double end = ls_now() + LS_SCREEN_WAIT; ls_now() < end;) {
        TmuxScreen now;
        EvOutcome o;
        if (tmux_read_screen(sh->tmux, &now)) {
            bool same =
                outcome == EvOutcome::DownloadFailed ? ev_screen_download_failed(now) : ev_screen_decision(now, &o);
            if (!same) return true;
        }
        ls_follow_log(sh);
        ls_sleep_ms(2);
    }
    *err = "SPACE did not end pass " + std::to_string(r->passes) + "\n" + tmux_capture(sh->tmux);
    return false;
}

// Plays the shift until the station asks for a unit that qcsim does not have.
bool ls_loop(LsShift *sh, std::string *err) {
    double last_end = ls_now();
    for (;;) {
        ls_follow_log(sh);
        TmuxScreen scr;
        if (tmux_read_screen(sh->tmux, &scr)) {
            EvOutcome outcome;
            if (ev_screen_decision(scr, &outcome)) {
                if (!ls_end_of_pass(sh, scr, outcome, err)) return false;
                last_end = ls_now();
            } else if (ev_screen_download_failed(scr)) {
                if (!ls_end_of_pass(sh, scr, EvOutcome::DownloadFailed, err)) return false;
                last_end = ls_now();
            } else if (ev_screen_download_completed(scr)) {
                sh->download_seen = true;
            } else if (ev_screen_address_retry(scr) && sh->no_unit_left) {
                return true;
            }
        }
        if (ls_now() - last_end > sh->setup.stall_s) {
            *err = "no pass ended for " + std::to_string((int)sh->setup.stall_s) + " s\n" + tmux_capture(sh->tmux);
            return false;
        }
        ls_sleep_ms(2);
    }
}

// Each image saved by qcsim (with keep), hashed here, for holding qcsim's own hash to the bytes.
void ls_hash_saved(LsShift *sh) {
    DIR *d = opendir(sh->sim.download_dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string bytes = test_read_file(sh->sim.download_dir + "/" + e->d_name);
        static const char hex[] = "0123456789abcdef";
        std::string h;
        for (uint8_t b : rec_sha256(bytes.data(), bytes.size())) {
            h.push_back(hex[b >> 4]);
            h.push_back(hex[b & 15]);
        }
        sh->out->saved_sha256.emplace_back(e->d_name, h);
    }
    closedir(d);
}

// Every pass of the store whose record shows a completed transfer, against the image the
// unit received; with store_copy, the store is copied for whoever checks the checker.
bool ls_check_images(LsShift *sh, std::string *err) {
    ShiftResult *r = sh->out;
    std::vector<EvRecordedImage> recorded;
    if (!ev_recorded_images(sh->store, &recorded, err)) {
        *err = "the shift's record store cannot be read: " + *err;
        return false;
    }
    for (const std::string &b : ev_check_images(recorded, sh->images)) r->problems.push_back("store: " + b + "\n");
    r->images_checked = (int)recorded.size();
    // Every completed download the screens showed is one the store records as completed.
    if (r->images_checked != r->downloads_completed)
        r->problems.push_back("store: the screens showed " + std::to_string(r->downloads_completed) +
                              " completed downloads, the store records " + std::to_string(r->images_checked) + "\n");
    if (sh->setup.keep) {
        r->images = sh->images;
        ls_hash_saved(sh);
    }
    if (!sh->setup.store_copy.empty()) {
        int status = -1;
        std::string out = test_run({"sqlite3", sh->store, ".backup '" + sh->setup.store_copy + "'"}, &status);
        if (status != 0) {
            *err = "the store could not be copied: " + out;
            return false;
        }
    }
    return true;
}

// Leaves the station with ESC, completes the log and checks the passes still open.
bool ls_finish(LsShift *sh, std::string *err) {
    if (!tmux_send_keys(sh->tmux, {"Escape"})) {
        *err = "send-keys failed";
        return false;
    }
    int status = -1;
    if (!tmux_wait_exit(sh->tmux, LS_SCREEN_WAIT, &status)) {
        *err = "the station did not end after ESC\n" + tmux_capture(sh->tmux);
        return false;
    }
    // qcsim writes its log out after every command: its "sync" line closes the log.
    sh->sim.syncs++;
    if (!sim_send(&sh->sim, "sync")) {
        *err = "qcsim does not take commands";
        return false;
    }
    for (double end = ls_now() + LS_SCREEN_WAIT; !sh->sync_seen && ls_now() < end;) {
        ls_follow_log(sh);
        ls_sleep_ms(5);
    }
    ev_split_finish(&sh->split);
    ls_follow_log(sh);
    // The pass after the last end screen is the one that found no unit.
    if (sh->split.done.size() != (size_t)sh->out->passes + 1 || sh->out->checked != sh->out->passes) {
        *err = "the log shows " + std::to_string(sh->split.done.size()) + " passes for " +
               std::to_string(sh->out->passes) + " end screens";
        return false;
    }
    if (status != 0) {
        *err = "the station ended with status " + std::to_string(status);
        return false;
    }
    return ls_check_images(sh, err);
}

}  // namespace

bool shift_run(const ShiftSetup &setup, ShiftResult *out, std::string *err) {
    *out = ShiftResult{};
    LsShift sh;
    sh.setup = setup;
    sh.out = out;
    bool ok = ls_start(&sh, err) && ls_loop(&sh, err) && ls_finish(&sh, err);
    // The log of a shift that went wrong outlives it, for whoever looks into why.
    if ((!ok || !out->problems.empty()) && !sh.sim.log_path.empty()) {
        out->kept_log = "/tmp/qcshift-" + std::to_string(getpid()) + ".log";
        if (!test_write_file(out->kept_log, test_read_file(sh.sim.log_path))) out->kept_log.clear();
        if (!ok && !out->kept_log.empty()) *err += "\n(qcsim's log: " + out->kept_log + ")";
    }
    tmux_kill(&sh.tmux);
    sim_stop(&sh.sim);
    if (!sh.dir.empty()) test_rmtree(sh.dir);
    return ok;
}
