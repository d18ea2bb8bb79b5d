// Tests: a VFS registered over the default one that fails a write or a sync on a
// countdown, as a full disk or a failing device would. Debian's SQLite has no test hooks.
#pragma once

enum class RecFaultOp { Write, Sync };

// Registers the shim as the default VFS (once; later calls do nothing). Connections opened
// afterwards go through it; disarmed it only passes every call on.
void rec_fault_install();
// The `countdown`-th call of `op` from now fails (1: the next one), and with `persistent`
// every one after it too, until rec_fault_disarm.
void rec_fault_arm(RecFaultOp op, int countdown, bool persistent);
void rec_fault_disarm();
// Calls of `op` seen since the last arm or disarm.
[[nodiscard]] int rec_fault_calls(RecFaultOp op);
