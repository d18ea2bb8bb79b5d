// The tmux harness of the end-to-end tests: one tmux server per session on its own
// socket, so parallel tests never meet, and the screen read back from the dump file.
#include "tests/support/tmux_harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "cp437/cp437.h"
#include "tests/support/testenv.h"

namespace {

// Drives a program inside a detached tmux session and judges its screen by a dump file the program
// writes, not by what tmux displays. tmux_start makes the folder, composes the shell line and
// starts the server; the send functions type into the pane; the wait functions poll the dump and
// status files until they get an answer or time out; tmux_kill ends it all. The paths in
// TmuxSession tie these calls together, so tmux_start has to come first. Dump text is UTF-8 and is
// turned into code page 437 bytes, the form in which screens are compared.
std::string th_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::vector<std::string> th_tmux(const TmuxSession &s, std::vector<std::string> args) {
    std::vector<std::string> all = {"tmux", "-u", "-S", s.socket};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

bool th_has_env(const std::vector<std::string> &env, const char *name) {
    size_t n = std::strlen(name);
    for (const std::string &e : env)
        if (e.compare(0, n, name) == 0 && e.size() > n && e[n] == '=') return true;
    return false;
}

// UTF-8 code point at text[*i], advancing *i; 0xFFFD for malformed input.
uint32_t th_utf8(const std::string &t, size_t *i) {
    auto b = [&](size_t k) { return (uint8_t)t[k]; };
    uint8_t c = b(*i);
    // The lead byte's high bits give the length, and 0 marks a byte that cannot start a sequence.
    // E2 95 90 has length 3: the mask 0x7F >> 3 keeps 2 from E2, and the two following bytes add
    // six bits each, giving U+2550.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || *i + len > t.size()) {
        // Consuming one byte even here guarantees that a caller looping over a line moves forward.
        ++*i;
        return 0xFFFD;
    }
    uint32_t u = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) u = u << 6 | (b(*i + k) & 0x3F);
    *i += len;
    return u;
}

uint8_t th_cp437(uint32_t u) {
    static std::map<uint32_t, uint8_t> rev = [] {
        std::map<uint32_t, uint8_t> m;
        // emplace keeps the first entry, so if two bytes share a code point the lower one wins.
        // Byte 0 is left out, so a lookup never returns 0.
        for (int b = 1; b < 256; ++b) m.emplace(cp437_unicode[b], (uint8_t)b);
        return m;
    }();
    auto it = rev.find(u);
    return it == rev.end() ? (uint8_t)'?' : it->second;
}

int th_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void th_sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The steady clock keeps the timeouts right when the system time is changed.
double th_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

bool tmux_available() {
    int st = -1;
    test_run({"tmux", "-V"}, &st);
    return st == 0;
}

// Wraps the command in a script that writes its exit status to a temporary name and then renames
// it, so tmux_wait_exit cannot read a half-written file. The command must not begin with exec:
// that would replace the shell and the status would never be written.
bool tmux_start(TmuxSession *s, const std::string &command, const std::vector<std::string> &env, const char *tag,
                bool keep_shell) {
    s->dir = test_tmpdir(tag);
    s->socket = s->dir + "/tmux.sock";
    s->dump_path = s->dir + "/screen.dump";
    s->status_path = s->dir + "/status";
    std::vector<std::string> all = env;
    if (!th_has_env(env, "QCSTATION_SCREEN_DUMP")) all.push_back("QCSTATION_SCREEN_DUMP=" + s->dump_path);
    if (!th_has_env(env, "TERM")) all.push_back("TERM=tmux-256color");
    if (!th_has_env(env, "LC_ALL")) all.push_back("LC_ALL=C.UTF-8");
    // Every session keeps its records in a store of its own.
    if (!th_has_env(env, "QCSTATION_RECORDS")) all.push_back("QCSTATION_RECORDS=" + s->dir + "/records.db");
    // The shell outlives a Ctrl+C that the program handles (a trap, unlike an ignore,
    // is not inherited), so the status is still written.
    std::string inner = "trap : INT\n" + command + "\necho $? > " + th_quote(s->status_path + ".tmp") + " && mv " +
                        th_quote(s->status_path + ".tmp") + " " + th_quote(s->status_path);
    if (keep_shell) inner += "\nexec sh -i";
    std::string line = "exec env";
    for (const std::string &e : all) line += " " + th_quote(e);
    // The script is quoted as a whole although the paths in it are quoted already, because two
    // shells read it in turn: the one tmux starts and this sh.
    line += " sh -c " + th_quote(inner);
    int st = -1;
    // An empty configuration file keeps the user's own tmux settings out of the test. The session
    // name qc is the target the other calls use.
    test_run(th_tmux(*s, {"-f", "/dev/null", "new-session", "-d", "-s", "qc", "-x", "80", "-y", "25", line}), &st);
    // The folder already exists at this point, so tmux_kill is needed after a failed start too.
    if (st != 0) return false;
    // The window keeps 80x25 whatever clients come; a finished pane stays readable.
    test_run(th_tmux(*s, {"set-option", "-g", "window-size", "manual"}));
    s->running = true;
    return true;
}

bool tmux_send_keys(const TmuxSession &s, const std::vector<std::string> &keys) {
    std::vector<std::string> args = {"send-keys", "-t", "qc"};
    args.insert(args.end(), keys.begin(), keys.end());
    int st = -1;
    test_run(th_tmux(s, args), &st);
    return st == 0;
}

// With -l tmux looks up no key names, so the text "Enter" arrives as five letters and not as the
// key.
bool tmux_send_literal(const TmuxSession &s, const std::string &text) {
    int st = -1;
    test_run(th_tmux(s, {"send-keys", "-t", "qc", "-l", text}), &st);
    return st == 0;
}

// Expects a header line, the cursor line, 25 rows of text and 25 rows of attributes, in that
// order. On false, *out may already be partly filled.
bool tmux_parse_dump(const std::string &d, TmuxScreen *out) {
    size_t pos = 0;
    auto next_line = [&](std::string *line) {
        size_t nl = d.find('\n', pos);
        // A last line without its line end counts as missing, so a dump cut off there is rejected.
        if (nl == std::string::npos) return false;
        *line = d.substr(pos, nl - pos);
        pos = nl + 1;
        return true;
    };
    std::string line;
    if (!next_line(&line) || line != "QCSCREEN 1") return false;
    if (!next_line(&line) || std::sscanf(line.c_str(), "cursor %d %d", &out->cursor_row, &out->cursor_col) != 2)
        return false;
    for (int r = 0; r < 25; ++r) {
        if (!next_line(&line)) return false;
        size_t i = 0;
        int c = 0;
        while (i < line.size() && c < 80) out->ch[r][c++] = th_cp437(th_utf8(line, &i));
        // Both tests are needed: the row must have 80 characters and nothing after them.
        // Characters are counted, not bytes, so 80 three-byte characters make a valid line of 240
        // bytes.
        if (c != 80 || i != line.size()) return false;
    }
    for (int r = 0; r < 25; ++r) {
        if (!next_line(&line) || line.size() != 160) return false;
        for (int c = 0; c < 80; ++c) {
            int hi = th_hex(line[2 * c]), lo = th_hex(line[2 * c + 1]);
            if (hi < 0 || lo < 0) return false;
            // Two hex digits make one cell: "1F" gives 1 * 16 + 15 = 31.
            out->attr[r][c] = (uint8_t)(hi * 16 + lo);
        }
    }
    return true;
}

// A missing dump file reads as empty text and fails at the header, which gives false.
bool tmux_read_screen(const TmuxSession &s, TmuxScreen *out) {
    return tmux_parse_dump(test_read_file(s.dump_path), out);
}

std::string tmux_row_text(const TmuxScreen &scr, int row, int col, int len) {
    std::string t;
    for (int c = col; c < col + len && c < 80; ++c) t += (char)scr.ch[row][c];
    return t;
}

bool tmux_wait_text(const TmuxSession &s, const std::string &text, int row, int col, double timeout_s,
                    TmuxScreen *out) {
    double end = th_now() + timeout_s;
    TmuxScreen scr;
    for (;;) {
        if (tmux_read_screen(s, &scr)) {
            bool found = false;
            // The row text stops at column 80, so a text that would run past the edge never
            // matches.
            if (row >= 0) found = tmux_row_text(scr, row, col, (int)text.size()) == text;
            else
                for (int r = 0; r < 25 && !found; ++r) found = tmux_row_text(scr, r).find(text) != std::string::npos;
            if (found || th_now() > end) {
                // On a timeout the caller still gets the last screen read, to show what stood
                // there instead. When that last read failed, *out is left untouched.
                if (out) *out = scr;
                return found;
            }
        } else if (th_now() > end) {
            return false;
        }
        th_sleep_ms(20);
    }
}

// Polls for the status file; empty text means that the command has not ended yet. On a timeout
// *status is not written.
bool tmux_wait_exit(const TmuxSession &s, double timeout_s, int *status) {
    double end = th_now() + timeout_s;
    for (;;) {
        std::string text = test_read_file(s.status_path);
        if (!text.empty()) {
            *status = std::atoi(text.c_str());
            return true;
        }
        if (th_now() > end) return false;
        th_sleep_ms(10);
    }
}

std::string tmux_capture(const TmuxSession &s, bool with_escapes) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "qc"};
    if (with_escapes) args.push_back("-e");
    return test_run(th_tmux(s, args));
}

std::string tmux_command(const TmuxSession &s, const std::vector<std::string> &args) {
    return test_run(th_tmux(s, args));
}

// Clearing running and dir makes a second call do nothing. The error output of kill-server is
// silenced because a server that is already gone is a normal case.
void tmux_kill(TmuxSession *s) {
    // The server has usually ended with its last pane already.
    if (s->running) test_run(th_tmux(*s, {"kill-server"}), nullptr, true);
    s->running = false;
    if (!s->dir.empty()) test_rmtree(s->dir);
    s->dir.clear();
}
