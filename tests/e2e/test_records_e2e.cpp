// The production record end to end: the real qcstation in tmux against qcsim, and what
// its store holds afterwards, field by field against the screens the station showed and
// the requests qcsim logged; stations killed in the middle of a step; the ledger guard.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/e2e_fixture.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/store_probe.h"
#include "tests/support/testenv.h"
#include "tests/support/tmux_harness.h"

namespace {

constexpr double RATE = 40;

// A 10/100 tester with a parallel and a serial port, its firmware version without a letter.
const char *const TESTER = "[tester]\nfw = 2.20\nfast = 1\nports = P S\n";

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string trimmed(const std::string &t) {
    size_t a = t.find_first_not_of(' '), b = t.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

// What the status screen showed at the end of a pass.
struct Shown {
    std::string tested, model, hw, rom, fw, name;
    std::vector<RecRow> rows;  // the rows that have a state
    std::optional<int16_t> banner;
};

Shown shown_of(const TmuxScreen &scr) {
    Shown s;
    std::string t = tmux_row_text(scr, 3, 21, 17);
    for (int i = 0; i < 6; i++) s.tested += t.substr(3 * i, 2);
    s.model = trimmed(tmux_row_text(scr, 2, 21, 31));
    s.hw = trimmed(tmux_row_text(scr, 2, 67, 8));
    s.rom = trimmed(tmux_row_text(scr, 3, 67, 8));
    s.fw = trimmed(tmux_row_text(scr, 4, 67, 8));
    s.name = trimmed(tmux_row_text(scr, 4, 21, 20));
    bool unstarted_seen = false;
    for (int r = 8; r < 16 && tmux_row_text(scr, r, 5, 1) != "-"; r++) {
        std::string state = trimmed(tmux_row_text(scr, r, 68, 7));
        if (state.empty()) {
            unstarted_seen = true;
            continue;
        }
        EXPECT_FALSE(unstarted_seen) << "a row ran after one that did not, row " << r;
        RecRow row;
        row.label = trimmed(tmux_row_text(scr, r, 5, 18));
        row.send = (uint32_t)std::strtoul(tmux_row_text(scr, r, 23, 10).c_str(), nullptr, 10);
        row.receive = (uint32_t)std::strtoul(tmux_row_text(scr, r, 38, 10).c_str(), nullptr, 10);
        row.error = (uint32_t)std::strtoul(tmux_row_text(scr, r, 53, 10).c_str(), nullptr, 10);
        row.state = state == "OK" ? 0 : state == "Testing" ? 1 : state == "Failure" ? 2 : -1;
        s.rows.push_back(row);
    }
    if (tmux_row_text(scr, 16, 33, 3) == "OOO") s.banner = 0;
    if (tmux_row_text(scr, 16, 18, 5) == "FFFFF") s.banner = 2;
    return s;
}

// The device fields, table rows and banner of a record against the screen of its pass
// (a server name only where the screen shows one: where a name check ran).
void expect_record_shows(const RecPass &p, const Shown &s) {
    EXPECT_EQ(store_mac(p.tested), s.tested);
    EXPECT_EQ(p.model, s.model);
    EXPECT_EQ(p.hw_version, s.hw);
    EXPECT_EQ(p.rom_version, s.rom);
    EXPECT_EQ(p.fw_version, s.fw);
    if (!s.name.empty()) {
        EXPECT_EQ(p.server_name, s.name);
    }
    ASSERT_EQ(p.rows.size(), s.rows.size());
    for (size_t i = 0; i < s.rows.size(); i++) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(p.rows[i].label, s.rows[i].label);
        EXPECT_EQ(p.rows[i].send, s.rows[i].send);
        EXPECT_EQ(p.rows[i].receive, s.rows[i].receive);
        EXPECT_EQ(p.rows[i].error, s.rows[i].error);
        EXPECT_EQ(p.rows[i].state, s.rows[i].state);
    }
    EXPECT_EQ(p.banner, s.banner);
}

// The operator's decisions of a pass as "kind" or "kind ADDRESS" / "kind=value" (the
// note that the stale-ping rule held is no decision: fresh_pings_of reads it).
std::vector<std::string> events_of(const RecPass &p) {
    std::vector<std::string> out;
    for (const RecEvent &e : p.events) {
        if (e.kind == RecEventKind::FreshPings) continue;
        std::string t = rec_event_name(e.kind);
        if (e.address) t += " " + store_mac(e.address);
        if (e.kind == RecEventKind::FactoryRepeat) t += "=" + std::to_string(e.value);
        out.push_back(t);
    }
    return out;
}

// The fresh_pings events of a pass as "ADDRESS stale=N".
std::vector<std::string> fresh_pings_of(const RecPass &p) {
    std::vector<std::string> out;
    for (const RecEvent &e : p.events)
        if (e.kind == RecEventKind::FreshPings)
            out.push_back(store_mac(e.address) + " stale=" + std::to_string(e.value));
    return out;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        out.push_back(text.substr(pos, nl - pos));
    return out;
}

// The value of "key=" in a log line, up to the next blank or comma.
std::string field(const std::string &line, const std::string &key) {
    size_t p = line.find(" " + key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 2;
    return line.substr(p, line.find_first_of(" ,", p) - p);
}

// The device that logged a line ("tester", "unit2").
std::string device(const std::string &line) {
    size_t p = line.find("] ") + 2;
    return line.substr(p, line.find(' ', p) - p);
}

// Which unit each address belonged to, from the attachments and MAC writes qcsim logged.
std::map<std::string, std::string> units_by_address(const std::string &log) {
    std::map<std::string, std::string> unit_of;
    for (const std::string &l : lines_of(log)) {
        if (l.find(" EVENT attached ") != std::string::npos) unit_of[field(l, "mac")] = device(l);
        size_t p = l.find(" EVENT address ");
        if (p != std::string::npos) unit_of[l.substr(p + 15, 12)] = device(l);
    }
    return unit_of;
}

// A step of the journal as wire_of writes what went out.
std::string wire_form(const RecStep &st, const std::map<std::string, std::string> &unit_of) {
    std::string r = " result=" + (st.result ? std::to_string(*st.result) : std::string("none"));
    if (st.kind == RecStepKind::MacWrite)
        return "mac_write " + store_mac(st.address) + " flag=" + std::to_string(st.flag) + r;
    auto it = unit_of.find(store_mac(st.address));
    std::string unit = it == unit_of.end() ? "?" + store_mac(st.address) : it->second;
    return std::string(rec_step_kind_name(st.kind)) + " " + unit + r;
}

// The irreversible requests qcsim received, in order, with the result code the station's
// routine makes of the answer: MAC writes to the tester, download requests and factory
// resets to the units. The name check after a factory reset tells the tester the address
// once more (no write, not a step): the first MAC request after a reset is left out.
std::vector<std::string> wire_of(const std::string &log) {
    std::vector<std::string> lines = lines_of(log), out;
    auto reply_status = [&](size_t i) -> std::string {
        const std::string &l = lines[i];
        std::string head = device(l) + " TX " + l.substr(l.find(" RX ") + 4, 9);
        std::string key = " seq=" + field(l, "seq") + " conn=" + field(l, "conn") + " ";
        for (size_t k = i + 1; k < lines.size(); k++)
            if (lines[k].find(head) != std::string::npos && lines[k].find(key) != std::string::npos)
                return field(lines[k], "status");
        return "";
    };
    bool after_reset = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        std::string st = l.find(" RX ") == std::string::npos ? "" : reply_status(i);
        std::string result = st == "" ? "-2" : st == "0" ? "0" : "-3";
        if (l.find("tester RX 0802/0064 setmac") != std::string::npos) {
            if (!after_reset)
                out.push_back("mac_write " + field(l, "mac") + " flag=" + field(l, "flag") + " result=" + result);
            after_reset = false;
        } else if (l.find(" RX 0802/0001 factory") != std::string::npos) {
            out.push_back("factory_reset " + device(l) + " result=" + result);
            after_reset = true;
        } else if (l.find(" RX 0802/0007 dlrequest") != std::string::npos) {
            if (st == "0") {
                // The transfer counts as done when the unit got the whole image.
                result = "-4";
                for (size_t k = i + 1; k < lines.size() && lines[k].find(" RX 0802/0007 ") == std::string::npos; k++)
                    if (lines[k].find(device(l) + " EVENT download complete") != std::string::npos) result = "0";
            }
            out.push_back("firmware " + device(l) + " result=" + result);
        }
    }
    return out;
}

class RecordsE2E : public E2EFixture {
protected:
    RecordsE2E() : E2EFixture("rece2e", RATE) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(E2EFixture::SetUp());
        store = dir + "/records.db";
    }
    void start_sim(const std::string &units, bool auto_attach) {
        E2EFixture::start_sim(std::string(TESTER) + units, auto_attach);
    }
    // The station in a new session, with the store of the test.
    void start_station(const std::string &args, std::vector<std::string> env = {}) {
        tmux_kill(&s);
        env.push_back("QCSTATION_NET=" + sim.locator);
        env.push_back("QCSTATION_CLOCK_RATE=" + std::to_string((int)RATE));
        env.push_back("QCSTATION_RECORDS=" + store);
        ASSERT_TRUE(tmux_start(&s, "cd " + dir + " && " QCSTATION_BIN " " + args, env, "station"));
    }
    void scan(const std::string &label) { ASSERT_TRUE(tmux_send_literal(s, label + "\r")); }
    // A barcode run from its start screen to the first unit's label.
    void begin_scanning(const std::string &label) {
        ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 2", 24, 60));
        ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
        ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15));
        ASSERT_NO_FATAL_FAILURE(scan(label));
    }
    void command(const std::string &c) {
        ASSERT_TRUE(sim_send(&sim, c));
        ASSERT_TRUE(sim_wait_log(&sim, {"COMMAND " + c}, 1, WAIT));
    }
    StoreView read_store() {
        StoreView v = store_read(store);
        EXPECT_EQ(v.error, "");
        return v;
    }

    std::string store;
};

}  // namespace

// Phase 2 with the scanner, the model check and a download for every unit: a unit that
// passes, one that fails and gets its factory reset again with F1, the same unit after
// TAB with another label (now the wrong model), and a unit whose download is refused,
// left with ESC. Every record is held to the screen of its pass and to what qcsim logged.
TEST_F(RecordsE2E, EveryKindOfPassLeavesTheRecordItShowed) {
    ASSERT_TRUE(sim_write_fwimage(dir + "/fw.bin"));
    ASSERT_TRUE(test_write_file(dir + "/model.dat", "PS-1000\r\nPS-2000\r\n"));
    // Unit 1 has firmware that takes the name of its new address only at its factory reset.
    ASSERT_NO_FATAL_FAILURE(
        start_sim("[unit]\nmac = 00FF00000001\nlabel = 02A0B1C2D301\nfw = 1.33\n"
                  "[unit]\nmac = 00FF00000002\nlabel = 02A0B1C2D302\n"
                  "fault = loopback-corrupt offset=40 port=1\nfault = wrong-name\n"
                  "[unit]\nmac = 00FF00000003\nlabel = 02A0B1C2D303\n"
                  "fault = status request=dlrequest value=1\n",
                  false));
    const std::vector<std::string> args = {"1", "1", "0", "0", "2", "1", "02a0", "000000", "FFFFFF", "2", "dc"};
    std::string line;
    for (const std::string &a : args) line += " " + a;
    const int64_t t0 = wall_ms();
    ASSERT_NO_FATAL_FAILURE(start_station(line));
    ASSERT_NO_FATAL_FAILURE(wait("Select Testing Model Name", 0, 27));
    const int pid = store_station_pid(s);
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    TmuxScreen start;
    ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 2", 24, 60, &start));
    ASSERT_EQ(tmux_row_text(start, 5, 5, 19), "Tester F/W Version ");
    const std::string tester_fw = trimmed(tmux_row_text(start, 5, 24, 10));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Please input file name of firmware : ", 5, 10));
    ASSERT_NO_FATAL_FAILURE(keys({"fw.bin", "Enter"}));
    ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15));
    ASSERT_NO_FATAL_FAILURE(scan("02A0B1C2D301"));

    std::vector<TmuxScreen> ends(3);  // the screens the tested passes ended with
    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &ends[0]));
    ASSERT_NO_FATAL_FAILURE(command("next"));
    ASSERT_NO_FATAL_FAILURE(scan("02A0B1C2D302"));
    ASSERT_NO_FATAL_FAILURE(wait("02 A0 B1 C2 D3 02", 3, 21));
    ASSERT_NO_FATAL_FAILURE(wait_banner(false, &ends[1]));
    ASSERT_NO_FATAL_FAILURE(keys({"F1"}));
    // F1 clears the banner before the reset goes out; the one that follows is new.
    ASSERT_TRUE(sim_wait_log(&sim, {"unit2 RX 0802/0001 factory"}, 1, WAIT));
    ASSERT_NO_FATAL_FAILURE(wait_banner(false, &ends[1]));
    ASSERT_NO_FATAL_FAILURE(command("clear unit2"));
    ASSERT_NO_FATAL_FAILURE(command("fault unit2 wrong-model"));
    ASSERT_NO_FATAL_FAILURE(keys({"Tab"}));
    ASSERT_NO_FATAL_FAILURE(wait("Waiting for BARCODE input . . .", 10, 10));
    ASSERT_NO_FATAL_FAILURE(scan("02A0B1C2D312"));
    ASSERT_NO_FATAL_FAILURE(wait("02 A0 B1 C2 D3 12", 3, 21));
    ASSERT_NO_FATAL_FAILURE(wait_banner(false, &ends[2]));
    ASSERT_NO_FATAL_FAILURE(command("next"));
    ASSERT_NO_FATAL_FAILURE(scan("02A0B1C2D303"));
    ASSERT_NO_FATAL_FAILURE(wait("Download failed !!!", 20, 20));
    ASSERT_NO_FATAL_FAILURE(keys({"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));
    const int64_t t1 = wall_ms();
    const std::string log = sim_log_text(&sim);

    StoreView v = read_store();
    ASSERT_EQ(v.runs.size(), 1u);
    const RecRun &run = v.runs[0];
    std::vector<std::string> argv = {QCSTATION_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(run.argv, argv) << "the command line as typed";
    EXPECT_EQ(run.station_id, v.station_id);
    EXPECT_EQ(run.pid, pid);
    EXPECT_FALSE(run.version.empty());
    EXPECT_EQ(run.host + "\n", test_read_file("/proc/sys/kernel/hostname"));
    EXPECT_EQ(std::vector<int>({run.phase, run.barcode, run.fdelay, run.swdelay, run.utp_delay, run.factory_wait,
                                run.check_srvname, run.download, run.check_model, run.check_range}),
              std::vector<int>({2, 1, 1, 0, 0, 2, 1, 1, 1, 1}));
    EXPECT_EQ(store_sql(store, "SELECT mac_head, mac_low, mac_high FROM runs"), "02A0|000000|FFFFFF");
    EXPECT_EQ(run.model_chosen, "PS-1000");
    EXPECT_EQ(run.net, sim.locator);
    EXPECT_EQ(run.frame, "ETHERNET_II");
    EXPECT_EQ(run.clock_rate, RATE);
    EXPECT_FALSE(run.training);
    EXPECT_FALSE(run.guard);
    EXPECT_EQ(store_mac(run.node), "025143000001");
    EXPECT_EQ(store_mac(run.tester_node), "025143970001");
    EXPECT_EQ(run.tester_model, "QC-TESTER");
    EXPECT_EQ(run.tester_fw, tester_fw) << "as the start screen showed it";
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_LE(t0, run.started_utc_ms);
    ASSERT_TRUE(run.ended_utc_ms);
    EXPECT_LE(*run.ended_utc_ms, t1);

    // Per pass: what the flow gave it, and what the operator did.
    struct Want {
        const char *carried, *label;
        RecOutcome outcome;
        bool after_tab;
        const char *steps;  // kinds: w MAC write, f firmware, r factory reset
        std::vector<std::string> events;
        RecCheck model, name;
        bool final_reset;
        const char *decision;
        bool fresh_pings = false;  // the unit echoed its pings' numbers in the network rows
    };
    const Want want[] = {
        {"00FF00000001",
         "02A0B1C2D301",
         RecOutcome::Passed,
         false,
         "wfwr",
         {"label 02A0B1C2D302"},
         RecCheck::Right,
         RecCheck::Right,
         true,
         "label",
         true},
        {"00FF00000002",
         "02A0B1C2D302",
         RecOutcome::Failed,
         false,
         "wfwr",
         {"f1_factory_reset=-1", "tab"},
         RecCheck::Right,
         RecCheck::Wrong,
         false,
         "tab",
         true},
        {"02A0B1C2D302",
         "02A0B1C2D312",
         RecOutcome::Failed,
         true,
         "wfw",
         {"another_address 02A0B1C2D312", "label 02A0B1C2D303"},
         RecCheck::Wrong,
         RecCheck::NotMade,
         false,
         "label"},
        {"00FF00000003",
         "02A0B1C2D303",
         RecOutcome::DownloadFailed,
         false,
         "wf",
         {"esc"},
         RecCheck::NotMade,
         RecCheck::NotMade,
         false,
         "esc"},
    };
    ASSERT_EQ(v.passes.size(), 4u);
    // Boards: the unit re-tested after TAB is the board it was (it carries the address its
    // first pass wrote); the failure that F1 did not mend was judged on its first banner,
    // and the F1 is rework.
    std::vector<std::string> boards;
    for (const RecPass &p : v.passes)
        boards.push_back(std::to_string(p.board_id.value_or(0)) + (p.board_ambiguous ? "?" : "") + " " +
                         std::to_string(p.first_banner.value_or(-1)) + "/" + std::to_string(p.banner.value_or(-1)) +
                         " " + std::to_string(p.rework) + " " +
                         (p.clock_stepped.value_or(true) ? "stepped" : "steady"));
    EXPECT_EQ(boards,
              std::vector<std::string>({"1 0/0 0 steady", "2 2/2 1 steady", "2 2/2 0 steady", "3 -1/-1 0 steady"}));
    std::string sha = test_run({"sha256sum", dir + "/fw.bin"}).substr(0, 64);
    std::set<std::string> ids;
    int64_t prev_end = run.started_utc_ms;
    for (size_t i = 0; i < 4; i++) {
        const RecPass &p = v.passes[i];
        const Want &w = want[i];
        SCOPED_TRACE("pass " + std::to_string(i + 1));
        EXPECT_EQ(p.record_id.size(), 32u);
        EXPECT_EQ(p.record_id.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos);
        ids.insert(p.record_id);
        EXPECT_EQ(p.station_id, v.station_id);
        EXPECT_EQ(p.run_id, run.run_id);
        EXPECT_EQ(p.seq, (int64_t)i + 1);
        EXPECT_EQ(p.phase, 2);
        EXPECT_FALSE(p.training);
        EXPECT_EQ(p.after_tab, w.after_tab);
        EXPECT_EQ(p.outcome, w.outcome);
        EXPECT_EQ(store_mac(p.carried), w.carried);
        EXPECT_EQ(store_mac(p.label), w.label);
        EXPECT_EQ(events_of(p), w.events);
        EXPECT_EQ(fresh_pings_of(p), w.fresh_pings ? std::vector<std::string>({store_mac(p.tested) + " stale=0"})
                                                   : std::vector<std::string>());
        EXPECT_EQ(p.model_check, w.model);
        EXPECT_EQ(p.name_check, w.name);
        EXPECT_EQ(p.final_reset, w.final_reset);
        EXPECT_EQ(store_sql(store, "SELECT decision FROM passes WHERE record_id = '" + p.record_id + "'"), w.decision);
        // Wall-clock times in UTC ms, one pass after the other, and monotonic durations.
        ASSERT_TRUE(p.ended_utc_ms && p.duration_ms);
        EXPECT_LE(prev_end, p.started_utc_ms);
        EXPECT_LE(p.started_utc_ms, *p.ended_utc_ms);
        EXPECT_NEAR((double)*p.duration_ms, (double)(*p.ended_utc_ms - p.started_utc_ms), 500);
        prev_end = *p.ended_utc_ms;
        std::string kinds;
        for (const RecStep &st : p.steps) {
            kinds += st.kind == RecStepKind::MacWrite ? 'w' : st.kind == RecStepKind::Firmware ? 'f' : 'r';
            EXPECT_EQ(st.state, RecStepState::Done);
            ASSERT_TRUE(st.ended_utc_ms && st.duration_ms);
            EXPECT_TRUE(p.started_utc_ms <= st.started_utc_ms && st.started_utc_ms <= *st.ended_utc_ms &&
                        *st.ended_utc_ms <= *p.ended_utc_ms);
            EXPECT_NEAR((double)*st.duration_ms, (double)(*st.ended_utc_ms - st.started_utc_ms), 500);
        }
        EXPECT_EQ(kinds, w.steps);
        EXPECT_EQ(p.fw_file, "fw.bin");
        EXPECT_EQ(p.fw_size, 524288);
        ASSERT_TRUE(p.fw_sha256);
        std::string hex;
        for (uint8_t b : *p.fw_sha256) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        EXPECT_EQ(hex, sha);
        if (i < 3) {
            EXPECT_EQ(p.label_check, RecCheck::Right);
            ASSERT_NO_FATAL_FAILURE(expect_record_shows(p, shown_of(ends[i])));
        } else {
            EXPECT_EQ(p.tested, std::nullopt);
            EXPECT_EQ(p.model, "");
            EXPECT_TRUE(p.rows.empty());
            EXPECT_EQ(p.banner, std::nullopt);
        }
    }
    EXPECT_EQ(ids.size(), 4u) << "record ids are unique";
    EXPECT_LE(prev_end, *run.ended_utc_ms);

    // The journal is what went out: every MAC-write request, transfer and factory reset
    // the units and the tester received, in order, with the results they were answered.
    std::vector<std::string> journal;
    const std::map<std::string, std::string> unit_of = units_by_address(log);
    for (const RecPass &p : v.passes)
        for (const RecStep &st : p.steps) journal.push_back(wire_form(st, unit_of));
    EXPECT_EQ(journal, wire_of(log));
}

namespace {

// A screen to wait for, then the keys that answer it.
struct Prompt {
    const char *text;
    int row, col;
    std::vector<std::string> keys;
};

// A station killed in the middle of an irreversible step.
struct KillCase {
    const char *name;
    const char *unit;  // the scenario's unit
    const char *args;
    std::vector<Prompt> prompts;       // from the start screen to the step
    std::vector<std::string> entered;  // a qcsim log line that shows the step under way
    int entered_count;
    bool (*in_step)(const TmuxScreen &);  // the screen of the step
    RecStepKind kind;
    const char *steps;  // the kinds of the pass's journal: w MAC write, f firmware
    int signal;         // SIGKILL; or SIGTERM, which the station ends on in order
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

bool transferring(const TmuxScreen &scr) {
    return tmux_row_text(scr, 20, 20, 23) == "Downloading firmware : " && tmux_row_text(scr, 24, 75, 4) != "100%";
}

bool counting_down(const TmuxScreen &scr) {
    std::string t = tmux_row_text(scr, 24, 77, 3);
    return t.find_first_not_of("0123456789") == std::string::npos;
}

// Phase 2 by hand to the MAC write of the first unit: FDelay 100 makes the countdown
// after the write last 112 s.
const char *const SLOW_WRITE_ARGS = "0 100 0 0 0 0 02A0 000000 FFFFFF 2";
const std::vector<Prompt> TO_THE_WRITE = {
    {"QC Tester : Phase 2", 24, 60, {"Space"}},
    {"Please input First MAC Address :", 5, 10, {"Left", "Left", "Left", "Left", "Left", "Left", "02a0b1000010"}},
    {"02 A0 B1 00 00 10", 5, 43, {"Space"}},
    {"Waiting for Testing Print Server . . .", 10, 15, {"Space"}}};

// The MAC write of the first unit, ended by sig.
KillCase in_the_write(const char *name, int sig) {
    return {name,
            "[unit]\nmac = 00FF00000001\n",
            SLOW_WRITE_ARGS,
            TO_THE_WRITE,
            {"unit1 EVENT address 02A0B1000010"},
            1,
            counting_down,
            RecStepKind::MacWrite,
            "w",
            sig};
}

const KillCase kill_cases[] = {
    // Phase 1 with the download: the unit answers slowly, so the transfer lasts seconds.
    {"DuringAFirmwareTransfer",
     "[unit]\nmac = 00FF00000001\ndelay_ms = 200\n",
     "0 0 0 0 0 0 0 0 0 1 d",
     {{"QC Tester : Phase 1", 24, 60, {"Space"}},
      {"Please input file name of firmware : ", 5, 10, {"fw.bin", "Enter"}},
      {"Waiting for Testing Print Server . . .", 10, 15, {"Space"}}},
     {"unit1 RX", "dlblock"},
     20,
     transferring,
     RecStepKind::Firmware,
     "wf",
     SIGKILL},
    in_the_write("DuringAMacWriteCountdown", SIGKILL),
    // SIGTERM (a shutdown): the station's orderly end, the unit still half done.
    in_the_write("TerminatedDuringAMacWriteCountdown", SIGTERM),
};

class RecordsKilled : public RecordsE2E, public ::testing::WithParamInterface<KillCase> {
protected:
    // qcreport's list of half-done units.
    std::string interrupted_report() {
        int status = -1;
        std::string out = test_run({QCREPORT_BIN, "--store", store, "interrupted"}, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
};

}  // namespace

// Killed in the middle of the step (or ended there by SIGTERM): the store stays sound and
// shows the unit in that step, qcreport lists it, and the next start of the station
// closes it as interrupted before its first screen.
TEST_P(RecordsKilled, TheUnitStaysJournaledInItsStepAndIsClosedAtTheNextStart) {
    const KillCase &c = GetParam();
    ASSERT_TRUE(sim_write_fwimage(dir + "/fw.bin"));
    ASSERT_NO_FATAL_FAILURE(start_sim(c.unit, false));
    ASSERT_NO_FATAL_FAILURE(start_station(c.args));
    for (const Prompt &p : c.prompts) {
        ASSERT_NO_FATAL_FAILURE(wait(p.text, p.row, p.col));
        ASSERT_NO_FATAL_FAILURE(keys(p.keys));
    }
    ASSERT_TRUE(sim_wait_log(&sim, c.entered, c.entered_count, WAIT));
    TmuxScreen scr;
    ASSERT_TRUE(wait_for(c.in_step, &scr)) << tmux_capture(s);
    const int pid = store_station_pid(s);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(test_read_file("/proc/" + std::to_string(pid) + "/comm"), "qcstation\n");
    ASSERT_EQ(kill(pid, c.signal), 0);
    ASSERT_NO_FATAL_FAILURE(expect_exit(128 + c.signal));
    ASSERT_TRUE(c.in_step(scr)) << "killed in the step";

    EXPECT_EQ(store_sql(store, "PRAGMA integrity_check"), "ok");
    StoreView v = read_store();
    ASSERT_EQ(v.runs.size(), 1u);
    EXPECT_EQ(v.runs[0].pid, pid);
    EXPECT_FALSE(v.run_alive[0]);
    if (c.signal == SIGKILL) {
        EXPECT_EQ(v.runs[0].ended_utc_ms, std::nullopt);
    } else {
        EXPECT_TRUE(v.runs[0].ended_utc_ms);
        EXPECT_EQ(v.runs[0].exit_status, 128 + c.signal) << "the record says which signal ended the run";
    }
    ASSERT_EQ(v.passes.size(), 1u);
    const RecPass &p = v.passes[0];
    EXPECT_EQ(p.outcome, RecOutcome::Open);
    EXPECT_EQ(store_mac(p.carried), "00FF00000001");
    std::string kinds;
    for (const RecStep &st : p.steps) kinds += st.kind == RecStepKind::MacWrite ? 'w' : 'f';
    ASSERT_EQ(kinds, c.steps);
    for (size_t i = 0; i + 1 < p.steps.size(); i++) {
        EXPECT_EQ(p.steps[i].state, RecStepState::Done);
        EXPECT_EQ(p.steps[i].result, 0);
    }
    const RecStep &open = p.steps.back();
    EXPECT_EQ(open.kind, c.kind);
    EXPECT_EQ(open.state, RecStepState::Open);
    EXPECT_EQ(open.result, std::nullopt);
    EXPECT_EQ(open.ended_utc_ms, std::nullopt);
    // The open step went to the address the last MAC request carried (phase 1: the new
    // temporary address, which the transfer goes to; phase 2: the address given).
    std::vector<std::string> writes = sim_setmacs(&sim);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ("flag=1 mac=" + store_mac(open.address), writes.back());
    if (c.kind == RecStepKind::MacWrite) {
        // Given for good as far as anyone can tell: the ledger holds it without a result.
        ASSERT_EQ(v.ledger.size(), 1u);
        EXPECT_EQ(store_mac(v.ledger[0].address), "02A0B1000010");
        EXPECT_EQ(store_mac(v.ledger[0].previous), "00FF00000001");
        EXPECT_EQ(v.ledger[0].result, std::nullopt);
        EXPECT_EQ(v.ledger[0].record_id, p.record_id);
    }
    std::string report = interrupted_report();
    EXPECT_NE(report.find("interrupted (not yet closed)"), std::string::npos) << report;
    EXPECT_NE(report.find(p.record_id), std::string::npos) << report;
    EXPECT_NE(report.find(std::string("in ") + rec_step_kind_name(c.kind) + " " + store_mac(open.address)),
              std::string::npos)
        << report;

    // The next start on the same store: closed before the first screen is up.
    const std::string id = p.record_id;
    ASSERT_NO_FATAL_FAILURE(start_station(c.args));
    ASSERT_NO_FATAL_FAILURE(wait(c.prompts[0].text, c.prompts[0].row, c.prompts[0].col));
    v = read_store();
    ASSERT_EQ(v.passes.size(), 1u);
    EXPECT_EQ(v.passes[0].outcome, RecOutcome::Interrupted);
    EXPECT_EQ(v.passes[0].steps.back().state, RecStepState::Interrupted);
    ASSERT_EQ(v.runs.size(), 2u);
    EXPECT_TRUE(v.run_alive[1]);
    report = interrupted_report();
    EXPECT_NE(report.find(id), std::string::npos) << report;
    EXPECT_EQ(report.find("not yet closed"), std::string::npos) << report;
    ASSERT_NO_FATAL_FAILURE(keys({"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));
    EXPECT_EQ(store_sql(store, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(read_store().passes.size(), 1u) << "the second run tested nothing";
}

INSTANTIATE_TEST_SUITE_P(Station, RecordsKilled, ::testing::ValuesIn(kill_cases),
                         [](const ::testing::TestParamInfo<KillCase> &i) { return std::string(i.param.name); });

namespace {

const char *const REFUSAL = "MAC Address Used Before !";

// The ledger guard on (QCSTATION_LEDGER_GUARD=1) or off.
class RecordsGuard : public RecordsE2E, public ::testing::WithParamInterface<bool> {
protected:
    void start_guarded(const std::string &args) {
        std::vector<std::string> env;
        if (GetParam()) env.push_back("QCSTATION_LEDGER_GUARD=1");
        ASSERT_NO_FATAL_FAILURE(start_station(args, env));
    }
    // The refusal where the address routines show their errors, normal text, until the
    // next key; the unit that is attached stands on row 5.
    void expect_refusal(const char *present) {
        TmuxScreen scr;
        ASSERT_NO_FATAL_FAILURE(wait(REFUSAL, 15, 20, &scr));
        for (int c = 20; c < 20 + 25; c++) EXPECT_EQ(scr.attr[15][c], 7) << "col " << c;
        EXPECT_EQ(tmux_row_text(scr, 5, 10, 39), std::string("Current MAC Address : ") + present);
    }
    void expect_refusal_cleared() {
        TmuxScreen scr;
        EXPECT_TRUE(wait_for([](const TmuxScreen &x) { return tmux_row_text(x, 15) == std::string(80, ' '); }, &scr))
            << tmux_capture(s);
    }
};

std::vector<std::string> given(std::vector<const char *> macs) {
    std::vector<std::string> out;
    for (const char *m : macs) out.push_back(std::string("flag=1 mac=") + m);
    return out;
}

}  // namespace

// Barcode mode: the label of the unit just tested is scanned again for the next one, and
// for the one after. With the guard the second unit is refused before anything is written
// and the operator scans its own label; at the third the operator leaves with ESC there.
// Without the guard the address goes to all three.
TEST_P(RecordsGuard, TheSameLabelScannedForASecondUnit) {
    const bool guard = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        start_sim("[unit]\nmac = 00FF00000001\nlabel = 02A0B1C2D301\n"
                  "[unit]\nmac = 00FF00000002\nlabel = 02A0B1C2D302\n"
                  "[unit]\nmac = 00FF00000003\nlabel = 02A0B1C2D303\n",
                  true));
    ASSERT_NO_FATAL_FAILURE(start_guarded("1 0 0 0 0 0 02A0 000000 FFFFFF 2"));
    ASSERT_NO_FATAL_FAILURE(begin_scanning("02A0B1C2D301"));
    TmuxScreen scr;
    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    ASSERT_NO_FATAL_FAILURE(scan("02A0B1C2D301"));
    if (guard) {
        ASSERT_NO_FATAL_FAILURE(wait("Waiting for BARCODE input . . .", 10, 10));
        ASSERT_NO_FATAL_FAILURE(expect_refusal("00 FF 00 00 00 02"));
        EXPECT_EQ(sim_setmacs(&sim), given({"02A0B1C2D301"})) << "nothing written to the second unit";
        ASSERT_NO_FATAL_FAILURE(keys({"x"}));
        ASSERT_NO_FATAL_FAILURE(expect_refusal_cleared());
        ASSERT_NO_FATAL_FAILURE(scan("02A0B1C2D302"));
    }
    ASSERT_TRUE(sim_wait_log(&sim, {"tester RX", "setmac"}, 2, WAIT)) << "the second unit's write";
    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    EXPECT_EQ(tmux_row_text(scr, 3, 21, 17), guard ? "02 A0 B1 C2 D3 02" : "02 A0 B1 C2 D3 01");
    ASSERT_NO_FATAL_FAILURE(scan("02A0B1C2D301"));
    if (guard) {
        ASSERT_NO_FATAL_FAILURE(expect_refusal("00 FF 00 00 00 03"));
    } else {
        ASSERT_TRUE(sim_wait_log(&sim, {"tester RX", "setmac"}, 3, WAIT)) << "the third unit's write";
        ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    }
    ASSERT_NO_FATAL_FAILURE(keys({"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));

    EXPECT_EQ(sim_setmacs(&sim), guard ? given({"02A0B1C2D301", "02A0B1C2D302"})
                                       : given({"02A0B1C2D301", "02A0B1C2D301", "02A0B1C2D301"}));
    StoreView v = read_store();
    ASSERT_EQ(v.runs.size(), 1u);
    EXPECT_EQ(v.runs[0].guard, guard);
    ASSERT_EQ(v.passes.size(), 3u);
    const RecPass &second = v.passes[1], &third = v.passes[2];
    EXPECT_EQ(store_mac(second.carried), "00FF00000002");
    EXPECT_EQ(store_mac(second.tested), guard ? "02A0B1C2D302" : "02A0B1C2D301");
    EXPECT_EQ(store_mac(second.label), store_mac(second.tested)) << "the label the unit was given";
    EXPECT_EQ(store_mac(second.new_address), store_mac(second.tested)) << "the address finally given, not the refused";
    EXPECT_EQ(events_of(second), guard
                                     ? std::vector<std::string>({"guard_refused 02A0B1C2D301",
                                                                 "another_address 02A0B1C2D302", "label 02A0B1C2D301"})
                                     : std::vector<std::string>({"label 02A0B1C2D301"}));
    EXPECT_EQ(store_mac(third.carried), "00FF00000003");
    EXPECT_EQ(third.outcome, guard ? RecOutcome::Aborted : RecOutcome::Passed);
    EXPECT_EQ(events_of(third), guard ? std::vector<std::string>({"guard_refused 02A0B1C2D301", "esc"})
                                      : std::vector<std::string>({"esc"}));
    EXPECT_EQ(third.steps.size(), guard ? 0u : 1u);
    ASSERT_EQ(v.ledger.size(), guard ? 2u : 3u);
    EXPECT_EQ(store_mac(v.ledger[1].address), store_mac(second.tested));
    EXPECT_EQ(store_mac(v.ledger[1].previous), "00FF00000002");
    EXPECT_EQ(store_mac(v.ledger[1].label), store_mac(second.tested));
}

// By hand: a first run gives two addresses; a second run on the same store is started
// with the first of them typed again, and after its first unit the stepping comes to it.
// With the guard each is refused in the address editor, checked again after every change,
// and never written; without it both go out twice.
TEST_P(RecordsGuard, ATypedAddressAndTheSteppingAfterAPass) {
    const bool guard = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        start_sim("[unit]\nmac = 00FF00000001\n[unit]\nmac = 00FF00000002\n"
                  "[unit]\nmac = 00FF00000003\n[unit]\nmac = 00FF00000004\n",
                  true));
    const char *const args = "0 0 0 0 0 0 02A0 000000 FFFFFF 2";
    auto begin_run = [&] {
        ASSERT_NO_FATAL_FAILURE(start_guarded(args));
        ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 2", 24, 60));
        ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
        ASSERT_NO_FATAL_FAILURE(wait("Please input First MAC Address :", 5, 10));
        ASSERT_NO_FATAL_FAILURE(keys({"Left", "Left", "Left", "Left", "Left", "Left", "02a0b1000010"}));
        ASSERT_NO_FATAL_FAILURE(wait("02 A0 B1 00 00 10", 5, 43));
        ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
        ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15));
        ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    };
    TmuxScreen scr;
    ASSERT_NO_FATAL_FAILURE(begin_run());
    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("02 A0 B1 00 00 11", 3, 21));
    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    ASSERT_NO_FATAL_FAILURE(keys({"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));

    ASSERT_NO_FATAL_FAILURE(begin_run());
    if (guard) {
        ASSERT_NO_FATAL_FAILURE(wait("    NEW MAC Address : 02 A0 B1 00 00 10", 7, 10));
        ASSERT_NO_FATAL_FAILURE(expect_refusal("00 FF 00 00 00 03"));
        ASSERT_NO_FATAL_FAILURE(keys({"Up"}));
        ASSERT_NO_FATAL_FAILURE(wait("02 A0 B1 00 00 0F", 7, 32));
        ASSERT_NO_FATAL_FAILURE(expect_refusal_cleared());
        ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    }
    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    if (guard) {
        // The stepping came to ..10: refused; ..11 went to the second unit of the first run.
        ASSERT_NO_FATAL_FAILURE(wait("    NEW MAC Address : 02 A0 B1 00 00 10", 7, 10));
        ASSERT_NO_FATAL_FAILURE(expect_refusal("00 FF 00 00 00 04"));
        ASSERT_NO_FATAL_FAILURE(keys({"Down"}));
        ASSERT_NO_FATAL_FAILURE(wait("02 A0 B1 00 00 11", 7, 32));
        ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
        ASSERT_NO_FATAL_FAILURE(wait("    NEW MAC Address : 02 A0 B1 00 00 11", 7, 10));
        ASSERT_NO_FATAL_FAILURE(expect_refusal("00 FF 00 00 00 04"));
        ASSERT_NO_FATAL_FAILURE(keys({"Down", "Space"}));
    }
    ASSERT_NO_FATAL_FAILURE(wait(guard ? "02 A0 B1 00 00 12" : "02 A0 B1 00 00 11", 3, 21));
    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    ASSERT_NO_FATAL_FAILURE(keys({"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));

    EXPECT_EQ(sim_setmacs(&sim), guard ? given({"02A0B1000010", "02A0B1000011", "02A0B100000F", "02A0B1000012"})
                                       : given({"02A0B1000010", "02A0B1000011", "02A0B1000010", "02A0B1000011"}));
    StoreView v = read_store();
    ASSERT_EQ(v.passes.size(), 4u);
    for (const RecPass &p : v.passes) EXPECT_EQ(p.outcome, RecOutcome::Passed);
    EXPECT_EQ(events_of(v.passes[0]), std::vector<std::string>({"next"}));
    if (guard) {
        EXPECT_EQ(events_of(v.passes[2]),
                  std::vector<std::string>({"guard_refused 02A0B1000010", "another_address 02A0B100000F", "next"}));
        EXPECT_EQ(events_of(v.passes[3]),
                  std::vector<std::string>({"guard_refused 02A0B1000010", "another_address 02A0B1000011",
                                            "guard_refused 02A0B1000011", "another_address 02A0B1000012", "esc"}));
    } else {
        EXPECT_EQ(events_of(v.passes[2]), std::vector<std::string>({"next"}));
        EXPECT_EQ(events_of(v.passes[3]), std::vector<std::string>({"esc"}));
    }
    std::vector<std::string> tested;
    for (const RecPass &p : v.passes) tested.push_back("flag=1 mac=" + store_mac(p.tested));
    EXPECT_EQ(tested, sim_setmacs(&sim)) << "each unit was tested with the address it was given";
}

INSTANTIATE_TEST_SUITE_P(Ledger, RecordsGuard, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "GuardOn" : "GuardOff"; });

// With the guard, the unit that an address was given to keeps getting it: after a write
// the tester refused (the unit still carries its old address), after TAB once it carries
// the address, and when it is scanned again as it is. Nothing is refused on the way.
TEST_F(RecordsE2E, TheGuardLetsTheUnitThatCarriesTheAddressBeTestedAgain) {
    ASSERT_NO_FATAL_FAILURE(start_sim("[unit]\nmac = 00FF00000001\nlabel = 02A0B1C2D301\n", false));
    ASSERT_NO_FATAL_FAILURE(command("fault tester status request=setmac value=1 times=1"));
    ASSERT_NO_FATAL_FAILURE(start_station("1 0 0 0 0 0 02A0 000000 FFFFFF 2", {"QCSTATION_LEDGER_GUARD=1"}));
    ASSERT_NO_FATAL_FAILURE(begin_scanning("02A0B1C2D301"));
    TmuxScreen scr;
    ASSERT_NO_FATAL_FAILURE(wait_banner(false, &scr));  // the refused write left the unit unreachable
    // TAB, then the same label again for the same unit, three times over: after the
    // refused write, after a good one, and scanned at the decision (no TAB).
    const std::vector<const char *> decisions = {"Tab", "Tab", nullptr};
    for (size_t i = 0; i < 3; i++) {
        int writes = (int)sim_setmacs(&sim).size();
        if (decisions[i]) {
            ASSERT_NO_FATAL_FAILURE(keys({decisions[i]}));
            ASSERT_NO_FATAL_FAILURE(wait("Waiting for BARCODE input . . .", 10, 10, &scr));
            EXPECT_EQ(tmux_row_text(scr, 15), std::string(80, ' '));
        }
        ASSERT_NO_FATAL_FAILURE(scan("02A0B1C2D301"));
        ASSERT_TRUE(sim_wait_log(&sim, {"tester RX", "setmac"}, writes + 1, WAIT));
        ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    }
    ASSERT_NO_FATAL_FAILURE(keys({"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));

    EXPECT_EQ(sim_setmacs(&sim), std::vector<std::string>({"flag=1 mac=02A0B1C2D301", "flag=1 mac=02A0B1C2D301",
                                                           "flag=1 mac=02A0B1C2D301", "flag=0 mac=02A0B1C2D301"}));
    StoreView v = read_store();
    ASSERT_EQ(v.passes.size(), 4u);
    std::vector<std::string> outcomes;
    for (const RecPass &p : v.passes) {
        outcomes.push_back(rec_outcome_name(p.outcome));
        for (const RecEvent &e : p.events) EXPECT_NE(e.kind, RecEventKind::GuardRefused);
    }
    EXPECT_EQ(outcomes, std::vector<std::string>({"fail", "pass", "pass", "pass"}));
    // The refused write still counts as given (the tester may have written it).
    std::vector<std::string> ledger;
    for (const RecLedgerEntry &e : v.ledger)
        ledger.push_back(store_mac(e.previous) + " " + (e.result ? std::to_string(*e.result) : "none"));
    EXPECT_EQ(ledger, std::vector<std::string>({"00FF00000001 -3", "00FF00000001 0", "02A0B1C2D301 0"}));
}
