// Shared helpers of the tests: temporary folders and reading files.
#pragma once
#include <functional>
#include <string>
#include <vector>

// Runs body in a child process (for a namespace of its own, or another user) and hands
// back the text it returned; the child ends after it.
std::string test_in_child(const std::function<std::string()> &body);
// A fresh folder under /tmp, removed by the caller with test_rmtree.
std::string test_tmpdir(const char *tag);
// A copy of the program at `bin` in a folder every user can enter, for a test that runs it
// as another user: the build tree may stand in a folder only its owner can reach (a clone
// in root's home). Made once per process and removed at its end; "" when it cannot be made.
const std::string &test_public_copy(const char *bin);
void test_rmtree(const std::string &dir);
std::string test_read_file(const std::string &path);
// Everything read from fd until its end (the other side of a pipe closed), then closes it.
std::string test_read_fd(int fd);
// Runs argv without a shell; its standard output, and its exit status in *status (-1
// when it did not exit). quiet sends its standard error to /dev/null.
std::string test_run(const std::vector<std::string> &args, int *status = nullptr, bool quiet = false);
bool test_write_file(const std::string &path, const std::string &content);
// The characters of the virtual screen from (row, col), at most len of them and never
// past the row's end; the whole row by default.
std::string test_screen_text(int row, int col = 0, int len = 80);
