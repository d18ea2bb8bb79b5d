// Temporary folders and small file helpers for the tests.
#include "tests/support/testenv.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

// Gives tests throwaway folders, whole-file and whole-pipe reads, and child processes whose output
// comes back as a string. Both child runners share one shape: make a pipe, fork, close the
// parent's write end, drain the pipe and only then reap the child. A folder that cannot be made or
// a file that cannot be read yields an empty string instead of an exception.
std::string test_tmpdir(const char *tag) {
    std::string tmpl = std::string("/tmp/qct-") + tag + "-XXXXXX";
    char *d = mkdtemp(tmpl.data());
    return d ? std::string(d) : std::string();
}

const std::string &test_public_copy(const char *bin) {
    struct Copies {
        std::string dir;
        pid_t owner = 0;  // a forked child that calls exit() leaves the folder alone
        std::map<std::string, std::string> paths;
        ~Copies() {
            if (!dir.empty() && getpid() == owner) test_rmtree(dir);
        }
    };
    static Copies copies;
    static const std::string none;
    auto it = copies.paths.find(bin);
    if (it != copies.paths.end()) return it->second;
    if (copies.dir.empty()) {
        copies.dir = test_tmpdir("bin");
        copies.owner = getpid();
        // mkdtemp creates the folder with mode 0700, so it is opened up here to let another user
        // reach the copy.
        if (copies.dir.empty() || chmod(copies.dir.c_str(), 0755) != 0) return none;
    }
    std::string to = copies.dir + "/" + std::filesystem::path(bin).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(bin, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || chmod(to.c_str(), 0755) != 0) return none;
    // Map nodes stay in place when others are added, so the reference handed out remains valid
    // after later calls for other programs.
    return copies.paths[bin] = to;
}

void test_rmtree(const std::string &dir) {
    // The error code overload keeps a failed removal from throwing, and it goes unreported.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::string test_read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string test_read_fd(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(fd);
    return text;
}

bool test_write_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
    return bool(f);
}

std::string test_screen_text(int row, int col, int len) {
    std::string s;
    for (int c = col; c < col + len && c < VID_COLS; ++c) s += (char)vid_char_at(row, c);
    return s;
}

std::string test_run(const std::vector<std::string> &args, int *status, bool quiet) {
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        if (quiet) {
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 2);
        }
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent has to drop its own write end, or the read below would never see the end of the
    // pipe.
    close(out[1]);
    // Draining comes before waitpid: a child with more output than the pipe holds would block in
    // write and never exit.
    std::string text = test_read_fd(out[0]);
    int st = -1;
    waitpid(pid, &st, 0);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return text;
}

std::string test_in_child(const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string s = body();
        if (write(fds[1], s.data(), s.size()) != (ssize_t)s.size()) _exit(2);
        // _exit skips exit handlers and static destructors, which belong to the parent whose
        // memory this child copied.
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[1024];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return out;
}
