// The system log sink: syslog(3), or a file appended to line by line, and the last line of
// each topic, so that a cause is logged once per change.
#include "slog/slog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int SLOG_TOPICS = 8;
constexpr size_t SLOG_LINE = 512;

struct SlogState {
    bool on;
    char ident[32];
    char file[1024];  // empty: syslog(3)
    struct {
        char topic[16];
        char last[SLOG_LINE];
    } topics[SLOG_TOPICS];
};
SlogState slog;

char *slog_last_of(const char *topic) {
    for (auto &t : slog.topics)
        if (std::strcmp(t.topic, topic) == 0) return t.last;
    for (auto &t : slog.topics)
        if (t.topic[0] == '\0') {
            std::snprintf(t.topic, sizeof t.topic, "%s", topic);
            return t.last;
        }
    return nullptr;  // more topics than kept: every line is logged
}

void slog_write(const char *line) {
    if (slog.file[0] == '\0') {
        syslog(LOG_WARNING, "%s", line);
        return;
    }
    char buf[SLOG_LINE + 64];
    int n = std::snprintf(buf, sizeof buf, "%s[%d]: %s\n", slog.ident, (int)getpid(), line);
    if (n < 0) return;
    if ((size_t)n >= sizeof buf) n = (int)sizeof buf - 1;
    // Opened for each line: a test may move the file away between two lines, and one
    // write in append mode keeps lines of several processes whole.
    int fd = open(slog.file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, buf, (size_t)n);
    (void)w;
    close(fd);
}

void slog_line(const char *topic, bool only_after_cause, const char *fmt, va_list ap) {
    if (!slog.on) return;
    char line[SLOG_LINE];
    std::vsnprintf(line, sizeof line, fmt, ap);
    char *last = slog_last_of(topic);
    if (last && (std::strcmp(last, line) == 0 || (only_after_cause && last[0] == '\0'))) return;
    if (last) std::snprintf(last, SLOG_LINE, "%s", line);
    slog_write(line);
}

}  // namespace

void slog_start(const char *ident) {
    slog_reset();
    std::snprintf(slog.ident, sizeof slog.ident, "%s", ident);
    const char *f = std::getenv("QCSTATION_SYSLOG_FILE");
    if (f && *f) std::snprintf(slog.file, sizeof slog.file, "%s", f);
    else openlog(slog.ident, LOG_PID | LOG_NDELAY, LOG_USER);
    slog.on = true;
}

void slog_cause(const char *topic, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    slog_line(topic, false, fmt, ap);
    va_end(ap);
}

void slog_resolved(const char *topic, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    slog_line(topic, true, fmt, ap);
    va_end(ap);
}

void slog_clear(const char *topic) {
    if (char *last = slog_last_of(topic)) last[0] = '\0';
}

void slog_reset() {
    if (slog.on && slog.file[0] == '\0') closelog();
    slog = SlogState{};
}
