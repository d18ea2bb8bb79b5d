// Reading a record store, and finding the station of a tmux session, for the tests.
#include "tests/support/store_probe.h"

#include <cstdio>
#include <cstdlib>

#include "tests/support/testenv.h"

namespace {

// Reads a whole record store into memory, puts single SQL questions to the sqlite3 program,
// formats addresses, and finds the process started by a tmux session's shell. store_read passes
// sp_collect to the pass reader with its vector as the context, so the passes are gathered in the
// order they are delivered.
bool sp_collect(const RecPass &p, void *ctx) {
    static_cast<std::vector<RecPass> *>(ctx)->push_back(p);
    return true;
}

}  // namespace

StoreView store_read(const std::string &path) {
    StoreView v;
    RecError err;
    RecReader *r = rec_read_open(path.c_str(), &err);
    if (r == nullptr) {
        v.error = err.text;
        return v;
    }
    v.station_id = rec_read_station_id(r);
    RecQuery all;
    all.training = true;
    // The || chain stops at the first failure, so err holds that failure's text and the lists read
    // before it stay filled.
    if (!rec_read_runs(r, &v.runs, &err) || !rec_read_passes(r, all, sp_collect, &v.passes, &err) ||
        !rec_read_ledger(r, true, &v.ledger, &err))
        v.error = err.text;
    // Entry i belongs to runs[i]; this has to happen before the reader is closed.
    for (const RecRun &run : v.runs) v.run_alive.push_back(rec_read_run_alive(r, run.run_id));
    rec_read_close(r);
    return v;
}

std::string store_sql(const std::string &path, const std::string &sql) {
    int status = -1;
    // No shell is involved, so the SQL needs no quoting.
    std::string out = test_run({"sqlite3", "-readonly", path, sql}, &status);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return status == 0 ? out : "sqlite3 failed (status " + std::to_string(status) + "): " + out;
}

std::string store_mac(const RecMac &m) {
    // Twelve hex digits and the terminating zero.
    char hex[13];
    rec_mac_hex(m, hex);
    return hex;
}

std::string store_mac(const std::optional<RecMac> &m) { return m ? store_mac(*m) : std::string(); }

int store_station_pid(const TmuxSession &s) {
    // The pane runs sh, which runs the command line as its child.
    int shell = std::atoi(tmux_command(s, {"display-message", "-p", "-t", "qc", "#{pane_pid}"}).c_str());
    if (shell <= 0) return -1;
    std::string children =
        test_read_file("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
    // The file lists child ids separated by spaces; atoi takes the first, and gives 0 for an empty
    // or missing file, which becomes -1.
    int pid = std::atoi(children.c_str());
    return pid > 0 ? pid : -1;
}
