// What the screen cannot say: why the network is unusable, each reconnect, each retry of
// the record store, for the system log (ident "qcstation"), or for the file that
// QCSTATION_SYSLOG_FILE names, where tests and trainers read it.
#pragma once

// Turns the sink on for this process under `ident`; until then every call does nothing
// (qcsim shares the frame pipes and logs nothing here). The environment is read here.
void slog_start(const char *ident);
// One line about `topic` ("network", "store"), logged only when it differs from the
// topic's last line: a cause that lasts is said once, and again only when it changes.
void slog_cause(const char *topic, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The same for a line that says the cause is over: logged only after a cause of the topic
// was, so a healthy start says nothing.
void slog_resolved(const char *topic, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The topic's condition is over: its next line is logged whatever it says.
void slog_clear(const char *topic);
// Back to program start: off, no topic remembered.
void slog_reset();
