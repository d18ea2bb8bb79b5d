// A small program on the console primitives for the end-to-end tests of the terminal
// renderer: a blinking retry message over a key line until ESC, a label read, and the
// processor time of a countdown and of a wait for a key.
//   qcconsoledemo esc   [pidfile]    message and key line, ends on ESC with status 0
//   qcconsoledemo label              busy for 2 s, then reads keys up to Enter and shows them
//   qcconsoledemo cpu   resultfile   10 s countdown, then a wait for a key; CPU times to file
//   qcconsoledemo prompt             a key line shown, 1 s before its key is read (nothing new
//                                    drawn in between), then "KEY n" for SPACE or ESC
//   qcconsoledemo crash              draws, then gets a segmentation fault signal
//   qcconsoledemo abort              draws, then aborts
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "console/console.h"
#include "platform/platform.h"

namespace {

[[noreturn]] void demo_exit() {
    vid_clear_screen();
    plat_exit(0);
}

void demo_abort_line() {
    static const ConKeyName keys[] = {{6, "ESC"}};
    con_key_line("PRESS ESC to Abort program", keys, 1);
}

[[noreturn]] void demo_wait_for_esc() {
    demo_abort_line();
    moveto(24, 0);
    esc_press = 0;
    while (esc_press == 0) SecondSleep(3, 0, 1);
    demo_exit();
}

double demo_cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           (double)ru.ru_stime.tv_usec / 1e6;
}

int demo_esc(const char *pidfile) {
    if (pidfile) {
        FILE *f = std::fopen(pidfile, "w");
        if (f) {
            std::fprintf(f, "%d\n", (int)getpid());
            std::fclose(f);
        }
    }
    put_string(10, 5, "Can't find RIRIDU970 !  Retring !", ATTR_BLINK);
    put_string(12, 5, "Glyphs: \x18\x19 \x01 \x1b[31m \xb0\xdb", 7);
    demo_wait_for_esc();
}

// A prompt whose screen is waited out twice, as a decision's key line and its key read
// both do: a key pressed after the first showing answers it.
int demo_prompt() {
    static const ConKeyName keys[] = {{0, "SPACE"}, {23, "ESC"}};
    con_key_line("SPACE:Continue         ESC:Exit", keys, 2);
    moveto(24, 0);
    con_screen_shown();
    usleep(1000 * 1000);  // the operator presses the key here
    uint8_t k = get_func_key1();
    char line[32];
    std::snprintf(line, sizeof line, "KEY %d", k);
    put_string(5, 5, line, 7);
    demo_wait_for_esc();
}

int demo_label() {
    put_string(5, 5, "BUSY", 7);
    SecondSleep(2, 0, 0);  // keys typed now count as typed ahead
    put_string(5, 5, "Scan label:", 7);
    moveto(5, 17);
    char text[64];
    int n = 0;
    for (;;) {
        scan key;
        key.code = (int16_t)get_key();
        if (key.ch[0] == 0x0D) break;
        if (n < 60) text[n++] = (char)key.ch[0];
        text[n] = 0;
        put_string(5, 17, text, 112);
    }
    text[n] = 0;
    char line[96];
    std::snprintf(line, sizeof line, "KEYS %d [%s]", n + 1, text);  // Enter counts too
    put_string(7, 5, line, 7);
    demo_wait_for_esc();
}

int demo_cpu(const char *resultfile) {
    put_string(5, 5, "COUNTDOWN", 7);
    double c0 = demo_cpu_seconds();
    int32_t t0 = clk_time();
    Delay_Change(10);
    double c1 = demo_cpu_seconds();
    int32_t t1 = clk_time();
    put_string(5, 5, "WAITING FOR A KEY", 7);
    get_key();
    double c2 = demo_cpu_seconds();
    int32_t t2 = clk_time();
    FILE *f = std::fopen(resultfile, "w");
    if (f) {
        std::fprintf(f, "countdown %d s cpu %.4f s\nkeywait %d s cpu %.4f s\n", t1 - t0, c1 - c0, t2 - t1, c2 - c1);
        std::fclose(f);
    }
    demo_exit();
}

int demo_crash(bool abort_it) {
    put_string(10, 5, "ABOUT TO CRASH", ATTR_BLINK);
    SecondSleep(0, 0, 0);
    vid_flush();
    if (abort_it) std::abort();
    std::raise(SIGSEGV);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    plat_init();
    plat_set_exit_handler(demo_exit);
    vid_set_mode(vid_get_mode());
    const char *mode = argc > 1 ? argv[1] : "esc";
    if (std::strcmp(mode, "label") == 0) return demo_label();
    if (std::strcmp(mode, "prompt") == 0) return demo_prompt();
    if (std::strcmp(mode, "crash") == 0) return demo_crash(false);
    if (std::strcmp(mode, "abort") == 0) return demo_crash(true);
    if (std::strcmp(mode, "cpu") == 0 && argc > 2) return demo_cpu(argv[2]);
    return demo_esc(argc > 2 ? argv[2] : nullptr);
}
