// The fault-injecting VFS: every file method goes through to the default VFS's file,
// except that writes, truncations and syncs first count down and may fail.
#include "records/faultvfs.h"

#include <sqlite3.h>

#include <cstring>

namespace {

struct FaultFile {
    sqlite3_file base;
    sqlite3_file *real;  // the default VFS's file, right behind this struct
};

struct FaultState {
    sqlite3_vfs *real = nullptr;
    sqlite3_vfs vfs{};
    RecFaultOp op = RecFaultOp::Write;
    int countdown = 0;  // 0: disarmed
    bool persistent = false, fired = false;
    int calls[2] = {0, 0};
};
FaultState g_fault;

// true when this call of op is to fail.
bool fault_fires(RecFaultOp op) {
    g_fault.calls[(int)op]++;
    if (g_fault.countdown == 0 || op != g_fault.op) return false;
    if (g_fault.fired) return g_fault.persistent;
    if (--g_fault.countdown > 0) return false;
    g_fault.fired = true;
    g_fault.countdown = 1;  // stays armed for a persistent fault
    return true;
}

sqlite3_file *real_of(sqlite3_file *f) { return reinterpret_cast<FaultFile *>(f)->real; }

int f_close(sqlite3_file *f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int f_read(sqlite3_file *f, void *buf, int n, sqlite3_int64 off) {
    return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int f_write(sqlite3_file *f, const void *buf, int n, sqlite3_int64 off) {
    if (fault_fires(RecFaultOp::Write)) return SQLITE_IOERR_WRITE;
    return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int f_truncate(sqlite3_file *f, sqlite3_int64 size) {
    if (fault_fires(RecFaultOp::Write)) return SQLITE_IOERR_TRUNCATE;
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int f_sync(sqlite3_file *f, int flags) {
    if (fault_fires(RecFaultOp::Sync)) return SQLITE_IOERR_FSYNC;
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int f_size(sqlite3_file *f, sqlite3_int64 *size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int f_lock(sqlite3_file *f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int f_unlock(sqlite3_file *f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int f_reserved(sqlite3_file *f, int *out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int f_control(sqlite3_file *f, int op, void *arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int f_sector(sqlite3_file *f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int f_device(sqlite3_file *f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int f_shm_map(sqlite3_file *f, int pg, int sz, int extend, void volatile **p) {
    return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, extend, p);
}
int f_shm_lock(sqlite3_file *f, int off, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), off, n, flags);
}
void f_shm_barrier(sqlite3_file *f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int f_shm_unmap(sqlite3_file *f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int f_fetch(sqlite3_file *f, sqlite3_int64 off, int n, void **p) {
    return real_of(f)->pMethods->xFetch(real_of(f), off, n, p);
}
int f_unfetch(sqlite3_file *f, sqlite3_int64 off, void *p) {
    return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

const sqlite3_io_methods fault_methods = {
    3,         f_close,  f_read,   f_write,   f_truncate, f_sync,        f_size,      f_lock,  f_unlock,  f_reserved,
    f_control, f_sector, f_device, f_shm_map, f_shm_lock, f_shm_barrier, f_shm_unmap, f_fetch, f_unfetch,
};

int fault_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *out_flags) {
    auto *ff = reinterpret_cast<FaultFile *>(file);
    ff->real = reinterpret_cast<sqlite3_file *>(ff + 1);
    int rc = g_fault.real->xOpen(g_fault.real, name, ff->real, flags, out_flags);
    // SQLite closes a file whose methods are set, so set ours only over an open real one.
    ff->base.pMethods = ff->real->pMethods ? &fault_methods : nullptr;
    return rc;
}

}  // namespace

void rec_fault_install() {
    if (g_fault.real) return;
    g_fault.real = sqlite3_vfs_find(nullptr);
    // The default VFS's other methods only read the fields copied here (its name-free
    // settings and pAppData), so they are called with this struct unchanged.
    g_fault.vfs = *g_fault.real;
    g_fault.vfs.zName = "qcfault";
    g_fault.vfs.pNext = nullptr;
    g_fault.vfs.szOsFile = (int)sizeof(FaultFile) + g_fault.real->szOsFile;
    g_fault.vfs.xOpen = fault_open;
    sqlite3_vfs_register(&g_fault.vfs, 1);
}

void rec_fault_arm(RecFaultOp op, int countdown, bool persistent) {
    g_fault.op = op;
    g_fault.countdown = countdown > 0 ? countdown : 0;
    g_fault.persistent = persistent;
    g_fault.fired = false;
    g_fault.calls[0] = g_fault.calls[1] = 0;
}

void rec_fault_disarm() { rec_fault_arm(RecFaultOp::Write, 0, false); }

int rec_fault_calls(RecFaultOp op) { return g_fault.calls[(int)op]; }
