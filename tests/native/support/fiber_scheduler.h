// A tiny scheduler for tests: runs a few fibers (core/fiber.h), each a blocking-style routine,
// on the test's thread. Between resumes it polls the sockets the suspended fibers wait on with one
// poll, and resumes each fiber whose socket became ready, whose time passed or that fiber_wake
// woke. Enough to drive many exchanges on one HTTP/2 session; not the engine's scheduler.
//
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include "support/socket_shim.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/deadline.h"
#include "core/fiber.h"

namespace mv::test {

class FiberScheduler {
 public:
  FiberScheduler() = default;
  FiberScheduler(const FiberScheduler&) = delete;
  FiberScheduler& operator=(const FiberScheduler&) = delete;
  // Fibers still suspended are leaked rather than freed: freeing one would skip its clean-up.
  ~FiberScheduler() {
    for (auto& t : tasks_) {
      if (!t->alive) fiber_destroy(t->fiber);
    }
  }

  // Adds a fiber that will run fn; false when no fiber could be made.
  bool spawn(std::function<void()> fn) {
    auto t = std::make_unique<Task>();
    t->fn = std::move(fn);
    ErrorInfo err{};
    if (fiber_create(&t->fiber, &Task::entry, t.get(), &err) != mv_ok) return false;
    tasks_.push_back(std::move(t));
    return true;
  }

  // Runs every fiber to its end: true, or false once timeout_ms passed with some still waiting.
  bool run(int timeout_ms) {
    uint64_t give_up = monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    for (auto& t : tasks_) {
      if (!t->started) {
        t->started = true;
        t->alive = fiber_resume(t->fiber, FiberWake::ready);
      }
    }
    for (;;) {
      std::vector<Task*> waiting;
      for (auto& t : tasks_) {
        if (t->alive) waiting.push_back(t.get());
      }
      if (waiting.empty()) return true;
      if (monotonic_ms() > give_up) return false;
      std::vector<pollfd> fds;
      uint64_t now = monotonic_ms();
      int timeout = 50;
      for (Task* t : waiting) {
        const FiberWait* w = fiber_wait_of(t->fiber);
        if (fiber_is_woken(t->fiber)) timeout = 0;
        if (w->wake_at_ms <= now) {
          timeout = 0;
        } else {
          timeout = std::min<int>(timeout, static_cast<int>(w->wake_at_ms - now));
        }
        short events = w->for_write ? POLLOUT : POLLIN;
        fds.push_back(poll_entry(static_cast<int>(w->sock), events));
      }
      int ready = 0;
      do {
        ready = ::poll(fds.data(), fds.size(), timeout);
      } while (ready < 0 && sock_errno() == EINTR);
      now = monotonic_ms();
      for (size_t i = 0; i < waiting.size(); ++i) {
        Task* t = waiting[i];
        const FiberWait* w = fiber_wait_of(t->fiber);
        FiberWake how;
        if (fiber_is_woken(t->fiber)) {
          how = FiberWake::woken;
        } else if (w->sock >= 0 && fds[i].revents != 0) {
          how = FiberWake::ready;
        } else if (w->wake_at_ms <= now) {
          how = FiberWake::timed_out;
        } else {
          continue;
        }
        t->alive = fiber_resume(t->fiber, how);
      }
    }
  }

 private:
  struct Task {
    std::function<void()> fn;
    Fiber* fiber = nullptr;
    bool started = false;
    bool alive = false;
    static void entry(void* data) { static_cast<Task*>(data)->fn(); }
  };
  std::vector<std::unique_ptr<Task>> tasks_;
};

}  // namespace mv::test
