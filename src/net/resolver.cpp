#include "net/host_address.h"

// The resolver calls under the "tcp" stream and the host-address parsing. getaddrinfo and
// getnameinfo are the same calls with the same structures on both platforms; only their headers
// differ.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/fiber.h"
#include "net/tcp_platform.h"

namespace mv {

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { socket_free_addresses(list); }
};

// A signal ends a poll at once but not a wait on a condition, so the waits for the resolver are
// short enough for an interrupt to be seen well within one ordinary slice.
constexpr int32_t kResolveSliceMs = 20;
// How often a fiber looks whether the resolver thread has answered.
constexpr int32_t kFiberResolveLookMs = 2;

int resolve_now(const char* host, const char* service, addrinfo** out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  return getaddrinfo(host, service, &hints, out);
}

// getaddrinfo cannot be bounded or cancelled, so it runs on a detached thread and the request
// waits for it in slices. One job is shared by the two; whichever of them is done with it second
// frees it. The job and the thread use the C heap only: an abandoned thread may finish after the
// request, or never, and must not count as the request's memory.
struct ResolveJob {
#if defined(_WIN32)
  SRWLOCK lock;
  CONDITION_VARIABLE cond;
#else
  pthread_mutex_t lock;
  pthread_cond_t cond;
#endif
  int done;       // the thread has stored its answer
  int abandoned;  // the waiter has gone; the thread frees everything
  int gai;
  addrinfo* list;
  char service[8];
  char host[1];   // the rest of the allocation
};

#if defined(_WIN32)
void job_sync_init(ResolveJob* job) {
  InitializeSRWLock(&job->lock);
  InitializeConditionVariable(&job->cond);
}
void job_sync_destroy(ResolveJob*) {}
void job_lock(ResolveJob* job) { AcquireSRWLockExclusive(&job->lock); }
void job_unlock(ResolveJob* job) { ReleaseSRWLockExclusive(&job->lock); }
void job_signal(ResolveJob* job) { WakeConditionVariable(&job->cond); }
// With the lock held; returns with it held after at most ms.
void job_wait(ResolveJob* job, int32_t ms) {
  SleepConditionVariableSRW(&job->cond, &job->lock, static_cast<DWORD>(ms), 0);
}
#else
void job_sync_init(ResolveJob* job) {
  pthread_mutex_init(&job->lock, nullptr);
  pthread_cond_init(&job->cond, nullptr);
}
void job_sync_destroy(ResolveJob* job) {
  pthread_cond_destroy(&job->cond);
  pthread_mutex_destroy(&job->lock);
}
void job_lock(ResolveJob* job) { pthread_mutex_lock(&job->lock); }
void job_unlock(ResolveJob* job) { pthread_mutex_unlock(&job->lock); }
void job_signal(ResolveJob* job) { pthread_cond_signal(&job->cond); }
// The condition's clock is the wall clock, which may jump; a jump changes one slice only, because
// the deadline itself is kept on the monotonic clock.
void job_wait(ResolveJob* job, int32_t ms) {
  timespec at;
  clock_gettime(CLOCK_REALTIME, &at);
  at.tv_sec += ms / 1000;
  at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(&job->cond, &job->lock, &at);
}
#endif

void job_free(ResolveJob* job) {
  job_sync_destroy(job);
  std::free(job);
}

void resolve_job_run(ResolveJob* job) {
  addrinfo* list = nullptr;
  int gai = resolve_now(job->host, job->service, &list);
  job_lock(job);
  if (job->abandoned) {
    job_unlock(job);
    if (gai == 0 && list != nullptr) freeaddrinfo(list);
    job_free(job);
    return;
  }
  job->gai = gai;
  job->list = gai == 0 ? list : nullptr;
  job->done = 1;
  job_signal(job);
  // The waiter may free the job as soon as the lock is released.
  job_unlock(job);
}

#if defined(_WIN32)
DWORD WINAPI resolve_thread_main(LPVOID arg) {
  resolve_job_run(static_cast<ResolveJob*>(arg));
  return 0;
}
bool resolve_thread_start(ResolveJob* job) {
  HANDLE thread = CreateThread(nullptr, 0, resolve_thread_main, job, 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}
#else
void* resolve_thread_main(void* arg) {
  resolve_job_run(static_cast<ResolveJob*>(arg));
  return nullptr;
}
bool resolve_thread_start(ResolveJob* job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, resolve_thread_main, job);
  pthread_attr_destroy(&attr);
  return rc == 0;
}
#endif

}  // namespace

ResolveResult socket_resolve(const char* host, const char* service, Deadline deadline,
                             CancelFn cancel, void* cancel_data, int32_t slice_ms, addrinfo** out) {
  *out = nullptr;
  // An address literal is answered at once without asking anyone.
  if (host_is_ip_literal(host, std::strlen(host))) {
    addrinfo* list = nullptr;
    if (resolve_now(host, service, &list) != 0 || list == nullptr) return ResolveResult::failed;
    *out = list;
    return ResolveResult::done;
  }
  uint64_t host_len = std::strlen(host);
  auto* job = static_cast<ResolveJob*>(std::calloc(1, sizeof(ResolveJob) + host_len));
  if (job == nullptr) return ResolveResult::no_thread;
  std::memcpy(job->host, host, host_len + 1);
  std::snprintf(job->service, sizeof job->service, "%s", service);
  job_sync_init(job);
  if (!resolve_thread_start(job)) {
    job_free(job);
    return ResolveResult::no_thread;
  }
  job_lock(job);
  while (!job->done) {
    // The host's check runs without the lock, so the thread is never held up by it.
    job_unlock(job);
    ResolveResult give_up = ResolveResult::done;
    if ((cancel != nullptr && cancel(cancel_data) != 0) || fiber_is_cancelled(fiber_current())) {
      give_up = ResolveResult::cancelled;
    } else if (deadline_expired(deadline)) {
      give_up = ResolveResult::timed_out;
    }
    job_lock(job);
    if (job->done) break;  // an answer that came meanwhile is still taken
    if (give_up != ResolveResult::done) {
      job->abandoned = 1;
      job_unlock(job);
      return give_up;
    }
    int32_t slice = slice_ms > 0 && slice_ms < kResolveSliceMs ? slice_ms : kResolveSliceMs;
    if (fiber_current() != nullptr) {
      // A fiber must not block the scheduler's thread on the condition: it looks again after a
      // short wait that lets the other exchanges run.
      job_unlock(job);
      fiber_wait(-1, false, deadline_wait_ms(deadline, kFiberResolveLookMs));
      job_lock(job);
    } else {
      job_wait(job, deadline_wait_ms(deadline, slice));
    }
  }
  int gai = job->gai;
  addrinfo* list = job->list;
  job_unlock(job);
  job_free(job);
  if (gai != 0 || list == nullptr) return ResolveResult::failed;
  *out = list;
  return ResolveResult::done;
}

const addrinfo* socket_next_address(const addrinfo* ai) { return ai->ai_next; }

void socket_free_addresses(addrinfo* list) { freeaddrinfo(list); }

bool socket_numeric_address(const addrinfo* ai, char* buf, uint64_t size) {
  return getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), buf,
                     static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST) == 0;
}

bool host_ip_bytes(const char* host, uint8_t out[16], uint64_t* out_len) {
  if (host == nullptr) return false;
  uint64_t len = std::strlen(host);
  const char* start = host;
  if (len > 1 && host[0] == '[' && host[len - 1] == ']') {
    start = host + 1;
    len -= 2;
  }
  if (len < 1 || len > kHostAddressMaxBytes) return false;
  char text[kHostAddressMaxBytes + 1];
  std::memcpy(text, start, len);
  text[len] = '\0';
  // Windows answers nothing, not even for a numeric text, before its socket library is started.
  if (!socket_library_start()) return false;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  if (found->ai_family == AF_INET && found->ai_addr != nullptr) {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::memcpy(out, &a4->sin_addr, 4);
    *out_len = 4;
    return true;
  }
  if (found->ai_family == AF_INET6 && found->ai_addr != nullptr) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    std::memcpy(out, &a6->sin6_addr, 16);
    *out_len = 16;
    return true;
  }
  return false;
}

bool host_is_ip_literal(const char* bytes, uint64_t len) {
  // Two more than the longest address text, for the brackets host_ip_bytes takes off.
  char text[kHostAddressMaxBytes + 3];
  if (bytes == nullptr || len == 0 || len >= sizeof text) return false;
  std::memcpy(text, bytes, static_cast<size_t>(len));
  text[len] = '\0';
  uint8_t address[16];
  uint64_t address_len = 0;
  return host_ip_bytes(text, address, &address_len);
}

}  // namespace mv
