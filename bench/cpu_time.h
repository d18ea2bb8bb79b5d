// CPU time a process has run, from the scheduler's own account (/proc/PID/schedstat):
// on a machine whose cores the two sides of an exchange share, a round trip costs what
// both sides run, so this tells which side the time goes to. -1 when unreadable.
#pragma once
#include <cstdio>
#include <sys/types.h>

inline long long bench_cpu_ns(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
    FILE *f = std::fopen(path, "r");
    if (!f) return -1;
    long long ns = -1;
    if (std::fscanf(f, "%lld", &ns) != 1) ns = -1;
    std::fclose(f);
    return ns;
}
