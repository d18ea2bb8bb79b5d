// Real monotonic time.
#include "netpipe/mono.h"

#include <ctime>

namespace plat {
int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}
}  // namespace plat
