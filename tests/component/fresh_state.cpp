// Every test of the suite starts from the state of a fresh station process, so the suite
// passes run as one process, shuffled and repeated, as well as one test per process.
#include <gtest/gtest.h>

#include "station/station.h"

namespace {

struct FreshState : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { station_reset(); }
    void OnTestEnd(const ::testing::TestInfo &) override { station_reset(); }
};

const bool fresh_state_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshState);
    return true;
}();

}  // namespace
