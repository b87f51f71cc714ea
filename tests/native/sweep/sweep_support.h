// The allocation-failure sweep of whole requests: a scenario is run once for each failure point k
// (allocation k and every later one fail), and every run must end in success with the whole
// response or in mv_memory_error, with every library block freed once the scenario's records are
// gone. A run that ends in any other code, or succeeds with a damaged response, is a fault: a
// memory failure was reported as something else, or swallowed.
//
// Unlike for_each_allocation_failure (support/alloc_check.h), the countdown is armed by the
// scenario itself, so that fixtures (servers, pools, files) are made outside the failure window,
// and each run's outcome is recorded, so that the sweep can report how many points it survived
// and how they ended.
//
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/error.h"
#include "support/alloc_check.h"

namespace mv::test {

// MORVEL_SWEEP_TRACE=1 prints every run: its point, time and outcome.
inline bool sweep_trace() {
  const char* v = std::getenv("MORVEL_SWEEP_TRACE");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// The failure window of one run. start() arms the countdown; stop() disarms it and records
// whether the run used it up (then a later point is still to be tried). Fixtures made before
// start() and freed after stop() are outside the window but inside the leak check.
class Countdown {
 public:
  explicit Countdown(int32_t k) : k_(k) {}
  Countdown(const Countdown&) = delete;
  Countdown& operator=(const Countdown&) = delete;
  ~Countdown() { stop(); }

  void start() {
    alloc_fail_after(k_);
    armed_ = true;
  }
  void stop() {
    if (!armed_) return;
    // An allocation now succeeds only when the run left some of the countdown unused, that is,
    // when no allocation of the run failed.
    void* probe = counted_alloc(1);
    reached_ = reached_ || probe == nullptr;
    counted_free(probe);
    alloc_fail_after(-1);
    armed_ = false;
  }
  bool reached() const { return reached_; }
  int32_t k() const { return k_; }

 private:
  int32_t k_;
  bool armed_ = false;
  bool reached_ = false;
};

// What one run gave: every request of the scenario adds its code; a check of the response that
// failed adds a fault.
class RunResult {
 public:
  // A request's code and error record. Success and mv_memory_error are the only sound codes; the
  // record must carry the code that was returned.
  void request(ErrorCode rc, const ErrorInfo& err, const char* what) {
    if (rc == mv_ok) {
      if (err.code != 0)
        fault(std::string(what) + ": success with error code " +
              error_code_name(static_cast<uint32_t>(err.code)));
      return;
    }
    if (rc == mv_memory_error && err.code == mv_memory_error) {
      memory_ = true;
      if (err.message[0] == '\0') fault(std::string(what) + ": mv_memory_error without a message");
      return;
    }
    fault(std::string(what) + ": " + error_code_name(static_cast<uint32_t>(rc)) + " (record " +
          error_code_name(static_cast<uint32_t>(err.code)) + ", phase " +
          error_phase_name(static_cast<uint32_t>(err.phase)) + ") \"" + err.message + "\"");
  }
  // A check that holds for a sound outcome; false adds a fault naming it.
  void check(bool ok, const std::string& what) {
    if (!ok) fault(what);
  }
  void fault(const std::string& what) { faults_.push_back(what); }

  bool memory_error() const { return memory_; }
  bool faulty() const { return !faults_.empty(); }
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  bool memory_ = false;
  std::vector<std::string> faults_;
};

struct SweepTally {
  std::string name;
  int points = 0;         // failure points run
  int successes = 0;      // runs that ended in success with the whole response
  int memory_errors = 0;  // runs that ended in mv_memory_error
  int faults = 0;         // runs with another code, a damaged response or a leak
  // Points at which an allocation failed and yet the run succeeded whole (a best-effort step
  // that gave up quietly), besides the one where the countdown ran out just as the run ended.
  std::vector<int32_t> absorbed;
  int32_t last_k = -1;     // the point at which the request first completed untouched
  int64_t slowest_ms = 0;  // the longest run, and its point
  int32_t slowest_k = -1;
  bool completed = false;
};

// Runs scenario(countdown, result) for k = 0, 1, ... until a run completes without reaching its
// countdown. Every point, every time: a whole scenario takes well under a second even under the
// sanitizers, and a plan that skipped points would skip the same ones in every run, so a fault
// found only there would never be seen. Every run is checked: sound outcome, no leak, a bounded time.
// Prints one line per scenario ("SWEEP <name> points=... success=... memory_error=...").
template <typename Scenario>
SweepTally sweep(const std::string& name, Scenario scenario, int32_t limit = 20000) {
  SweepTally tally;
  tally.name = name;
  std::vector<std::string> shown;
  for (int32_t k = 0; k < limit; ++k) {
    LiveBlocks live;
    Countdown countdown(k);
    RunResult result;
    auto t0 = std::chrono::steady_clock::now();
    scenario(countdown, result);
    countdown.stop();
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // A request whose allocation failed ends at once; a run near the request timeout hung.
    if (ms > 4000) result.fault("the run took " + std::to_string(ms) + " ms");
    if (ms > tally.slowest_ms) {
      tally.slowest_ms = ms;
      tally.slowest_k = k;
    }
    ::testing::AssertionResult freed = live.leak_free();
    if (!freed) result.fault(freed.message());
    tally.points += 1;
    if (sweep_trace()) {
      std::printf("  %s k=%d %lldms %s%s\n", name.c_str(), k, static_cast<long long>(ms),
                  result.faulty()         ? "FAULT"
                  : result.memory_error() ? "memory"
                                          : "success",
                  countdown.reached() ? "" : " (untouched)");
    }
    if (result.faulty()) {
      tally.faults += 1;
      for (const std::string& f : result.faults()) {
        if (shown.size() < 12) shown.push_back("k=" + std::to_string(k) + ": " + f);
      }
    } else if (result.memory_error()) {
      tally.memory_errors += 1;
    } else {
      tally.successes += 1;
      if (countdown.reached()) tally.absorbed.push_back(k);
    }
    if (!countdown.reached()) {
      tally.completed = true;
      tally.last_k = k;
      break;
    }
  }
  // At last_k - 1 the countdown ran out with the run's last allocation, so nothing failed there.
  if (!tally.absorbed.empty() && tally.absorbed.back() == tally.last_k - 1)
    tally.absorbed.pop_back();
  std::string absorbed;
  for (int32_t k : tally.absorbed)
    absorbed += (absorbed.empty() ? " absorbed=" : ",") + std::to_string(k);
  std::printf("SWEEP %-28s points=%d success=%d memory_error=%d faults=%d slowest=%lldms@k%d%s\n",
              name.c_str(), tally.points, tally.successes, tally.memory_errors, tally.faults,
              static_cast<long long>(tally.slowest_ms), tally.slowest_k, absorbed.c_str());
  std::fflush(stdout);
  std::string listing;
  for (const std::string& s : shown) listing += "\n  " + s;
  EXPECT_EQ(tally.faults, 0) << name << ":" << listing;
  EXPECT_TRUE(tally.completed) << name << ": the request never ran to completion";
  // The untouched last run is a success; an earlier one may be too (a failure that is absorbed
  // without harm, such as a best-effort step).
  EXPECT_GE(tally.successes, 1) << name;
  return tally;
}

}  // namespace mv::test
