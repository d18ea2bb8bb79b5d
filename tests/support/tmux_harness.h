// End-to-end terminal for tests: runs a command in a detached tmux session of exactly
// 80x25 (a tmux server of its own per session), sends keys, reads the program's screen
// back through QCSTATION_SCREEN_DUMP, and collects the exit status.
//
//   TmuxSession s;
//   tmux_start(&s, QCSTATION_BIN " 1 2 3", {"QCSTATION_CLOCK_RATE=10"}, "mytest");  // no exec
//   tmux_wait_text(s, "PRESS ESC", 24, 0, 10.0);
//   tmux_send_keys(s, {"Escape"});
//   int status; tmux_wait_exit(s, 5.0, &status);
//   tmux_kill(&s);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TmuxScreen {
    int cursor_row = 0, cursor_col = 0;
    uint8_t ch[25][80] = {};  // code page 437 bytes
    uint8_t attr[25][80] = {};
};

struct TmuxSession {
    std::string dir;          // the session's own folder (socket, dump, status), removed by tmux_kill
    std::string socket;       // tmux -S socket
    std::string dump_path;    // QCSTATION_SCREEN_DUMP of the command
    std::string status_path;  // receives the command's exit status
    bool running = false;
};

bool tmux_available();
// Starts `command` (a shell command line, run by sh) in a new 80x25 session. `env` holds
// extra NAME=value entries; QCSTATION_SCREEN_DUMP, TERM (tmux-256color) and a UTF-8 locale
// are set unless given. With keep_shell, an interactive sh follows the command in the
// same pane, so a test can check that the terminal is usable afterwards.
bool tmux_start(TmuxSession *s, const std::string &command, const std::vector<std::string> &env, const char *tag,
                bool keep_shell = false);
// tmux send-keys arguments: key names ("Escape", "Enter", "Tab", "F1", "Up", "C-c") or text.
bool tmux_send_keys(const TmuxSession &s, const std::vector<std::string> &keys);
// The text in one write to the terminal, as a scanner's label arrives ("\r" for Enter).
bool tmux_send_literal(const TmuxSession &s, const std::string &text);
// The latest dump; false while the program has not written one.
bool tmux_read_screen(const TmuxSession &s, TmuxScreen *out);
bool tmux_parse_dump(const std::string &dump, TmuxScreen *out);
// Characters of a row as bytes (code page 437).
std::string tmux_row_text(const TmuxScreen &scr, int row, int col = 0, int len = 80);
// Waits until `text` stands at (row, col) of the dump; row -1 looks anywhere on the screen
// (col ignored). The last screen read goes to *out.
bool tmux_wait_text(const TmuxSession &s, const std::string &text, int row, int col, double timeout_s,
                    TmuxScreen *out = nullptr);
// Waits for the command to end; its exit status goes to *status.
bool tmux_wait_exit(const TmuxSession &s, double timeout_s, int *status);
// What tmux itself shows in the pane (with_escapes: with the SGR sequences).
std::string tmux_capture(const TmuxSession &s, bool with_escapes = false);
// A tmux command on the session's server, e.g. {"resize-window", "-x", "60"}; its stdout.
std::string tmux_command(const TmuxSession &s, const std::vector<std::string> &args);
// Ends the session's tmux server and everything in it, and removes the folder.
void tmux_kill(TmuxSession *s);
