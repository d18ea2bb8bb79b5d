// A good store that cannot be used is named for why: a read-only file system, a file or
// folder this user may not write, a full disk, another program's lock. Only a file that is
// no store is "not a qcstation record store", for the station and for qcreport alike.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "records/reader.h"
#include "test_records_support.h"
#include "tests/support/testenv.h"

namespace {

// A mount namespace of its own whose mounts go nowhere else.
bool private_mounts() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool as_nobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

std::string open_message(const std::string &path) {
    RecError err;
    if (rec_open(path.c_str(), &err)) return "opened";
    return err.text;
}

std::string read_message(const std::string &path) {
    RecError err;
    RecReader *r = rec_read_open(path.c_str(), &err);
    if (!r) return err.text;
    rec_read_close(r);
    return "read";
}

// qcreport's message on the store; a copy where user nobody can reach it runs it.
std::string report_message(const std::string &path) {
    return rt_run_cmd(test_public_copy(QCREPORT_BIN) + " --store " + rt_quote(path) + " summary 2>&1 >/dev/null");
}

class StoreCause : public testing::Test {
protected:
    RecTmp t;
    std::string store;
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (another user, mounts)";
        ASSERT_FALSE(test_public_copy(QCREPORT_BIN).empty());  // made before any child drops to nobody
        ASSERT_EQ(chmod(t.dir.c_str(), 0755), 0);
        store = t.file("store.db");
        RecError err;
        ASSERT_TRUE(rec_open(store.c_str(), &err)) << err.text;
        rec_close();
        ASSERT_EQ(chmod(store.c_str(), 0644), 0);
    }
    void expect_left_alone() {
        RecError err;
        ASSERT_TRUE(rec_open(store.c_str(), &err)) << err.text;
        rec_close();
    }
};

TEST_F(StoreCause, ReadOnlyFileSystemIsNamed) {
    std::string got = test_in_child([&] {
        if (!private_mounts() || mount(t.dir.c_str(), t.dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, t.dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return std::string("mount failed");
        return open_message(store) + "|" + read_message(store) + "|" + report_message(store);
    });
    EXPECT_EQ(got, "record store " + store + " is on a read-only file system|record store " + store +
                       " is on a read-only file system, and its -shm file, which a reader needs, is not "
                       "there|qcreport: record store " +
                       store +
                       " is on a read-only file system, and its -shm file, which a reader needs, is not there\n");
    expect_left_alone();
}

TEST_F(StoreCause, AnotherUserIsToldWhichFileHeMayNotUse) {
    std::string got = test_in_child([&] {
        if (!as_nobody()) return std::string("setuid failed");
        return open_message(store) + "|" + read_message(store) + "|" + report_message(store);
    });
    std::string shm = "record store " + store + ": user nobody may not create " + store +
                      "-shm, which reading the store needs while no station has it open (permission denied; "
                      "read it as the station's user, or while a station runs)";
    EXPECT_EQ(got, "record store " + store + ": user nobody may not write " + store + " (permission denied)|" + shm +
                       "|qcreport: " + shm + "\n");

    // The file writable but not its folder, where the journal files go.
    ASSERT_EQ(chmod(store.c_str(), 0666), 0);
    got = test_in_child([&] { return as_nobody() ? open_message(store) : "setuid failed"; });
    EXPECT_EQ(got, "record store " + store + ": user nobody may not create files in the folder " + t.dir +
                       " (permission denied)");
    // A folder the user may not enter.
    ASSERT_EQ(chmod(t.dir.c_str(), 0700), 0);
    got = test_in_child([&] { return as_nobody() ? report_message(store) : "setuid failed"; });
    EXPECT_EQ(got, "qcreport: record store " + store + ": user nobody may not enter the folder " + t.dir +
                       " (permission denied)\n");
    ASSERT_EQ(chmod(t.dir.c_str(), 0755), 0);
    expect_left_alone();
}

TEST_F(StoreCause, FullDiskIsNamedAtTheStartAndAtAWrite) {
    std::string got = test_in_child([&] {
        std::string disk = t.file("disk");
        if (mkdir(disk.c_str(), 0755) != 0 || !private_mounts() ||
            mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
            return std::string("mount failed");
        std::string s = disk + "/store.db", filler = disk + "/filler";
        RecError err;
        if (!rec_open(s.c_str(), &err) || !rec_run_begin(rt_run(), &err)) return std::string(err.text);
        if (rt_run_cmd("dd if=/dev/zero of=" + filler + " bs=4k 2>/dev/null; echo done") != "done\n")
            return std::string("fill failed");
        std::string at_write =
            rec_pass_begin(rt_mac("00FF00000001"), rt_mac("02A000000001"), false, &err) ? "written" : err.text;
        rec_close();
        return at_write + "|" + open_message(disk + "/new.db");
    });
    EXPECT_EQ(got, "record store " + t.dir + "/disk/store.db: the disk is full|record store " + t.dir +
                       "/disk/new.db: the disk is full");
}

// The files that are not stores keep their message; a good store is never called one.
TEST_F(StoreCause, OnlyAFileThatIsNoStoreIsNotARecordStore) {
    std::string text = t.file("notes.db");
    ASSERT_EQ(rt_run_cmd("printf 'model.dat is not a store\\n%.0s' $(seq 200) > " + rt_quote(text) + "; echo ok"),
              "ok\n");
    EXPECT_EQ(open_message(text), text + " is not a qcstation record store (not an SQLite database)");
    EXPECT_EQ(read_message(text), text + " is not a qcstation record store (not an SQLite database)");
    EXPECT_EQ(report_message(text),
              "qcreport: " + text + " is not a qcstation record store (not an SQLite database)\n");
    std::string newer = t.file("newer.db");
    (void)rt_sql(newer, "PRAGMA application_id=1363366740; PRAGMA user_version=7; CREATE TABLE store(id)");
    EXPECT_EQ(report_message(newer),
              "qcreport: " + newer + " was written by a newer qcstation (schema 7; this one knows up to 2)\n");
}

}  // namespace
