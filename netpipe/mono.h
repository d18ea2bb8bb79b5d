// Real monotonic time in nanoseconds: the one clock that the driver, the keyboard's
// burst rule and the station's sped-up clock all measure from.
#pragma once
#include <cstdint>

namespace plat {
int64_t mono_ns();
}
