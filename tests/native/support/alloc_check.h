// Test support for the counting allocator: a scope that checks every library block made inside
// it was freed, and a loop that fails each allocation of a scenario in turn.
#pragma once

#include <gtest/gtest.h>

#include "core/alloc.h"

namespace mv::test {

// Records the live counters on entry; leak_free() says whether they are back.
class LiveBlocks {
 public:
  LiveBlocks() { alloc_stats_get(&start_); }
  ::testing::AssertionResult leak_free() const {
    AllocStats now{};
    alloc_stats_get(&now);
    if (now.live_count == start_.live_count && now.live_bytes == start_.live_bytes) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << (now.live_count - start_.live_count) << " blocks ("
           << (now.live_bytes - start_.live_bytes) << " bytes) still live";
  }

 private:
  AllocStats start_{};
};

// Runs scenario() with allocation n failing, for n = 0, 1, 2, ... until a run
// completes without reaching the failure point, checking after each run that nothing leaked.
// The scenario must clean up after itself whether or not it succeeded.
template <typename Scenario>
void for_each_allocation_failure(Scenario scenario) {
  for (int32_t n = 0; n < 10000; ++n) {
    LiveBlocks live;
    alloc_fail_after(n);
    scenario();
    // Probe the countdown: an allocation now succeeds only when the scenario did not use it up,
    // that is, when no allocation of this run failed and every failure point has been covered.
    void* probe = counted_alloc(1);
    bool exhausted = (probe == nullptr);
    counted_free(probe);
    alloc_fail_after(-1);
    ASSERT_TRUE(live.leak_free()) << "with allocation " << n << " failing";
    if (!exhausted) return;
  }
  FAIL() << "scenario never ran to completion";
}

}  // namespace mv::test
