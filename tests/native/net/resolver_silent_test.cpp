// Name resolution against a resolver that never answers: the wait ends at the deadline or at a
// cancellation, within a slice, and the thread left behind costs the request nothing.
//
// A silent resolver needs a private mount namespace, where /etc/resolv.conf names 127.0.0.1, and
// a private network namespace, whose port 53 no one else uses. As root the test runs itself again
// inside both (unshare -mn) with MORVEL_SILENT_DNS=1; elsewhere it is skipped. The Windows build
// runs under wine, which asks the host's resolver: tools/win.sh runs these tests inside such
// namespaces itself, with a wineserver of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/deadline.h"
#include "engine/perform.h"
#include "engine/records.h"
#include "net/tcp.h"
#include "net/tcp_platform.h"
#include "support/alloc_check.h"
#include "support/socket_shim.h"

namespace mv {
namespace {

using test::LiveBlocks;

// A wait may overshoot by one 100 ms slice, and a busy machine adds more.
constexpr int64_t kSlackMs = 400;
// Not in /etc/hosts, so the question goes to the silent server.
constexpr char kSilentName[] = "morvel-silent.test";

bool inside_silent_namespace() {
  const char* v = std::getenv("MORVEL_SILENT_DNS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Cancels once the clock passes at_ms.
struct CancelAt {
  uint64_t at_ms;
  static int check(void* data) {
    return monotonic_ms() >= static_cast<CancelAt*>(data)->at_ms ? 1 : 0;
  }
};

int64_t elapsed_since(uint64_t t0) { return static_cast<int64_t>(monotonic_ms() - t0); }

// A UDP socket on 127.0.0.1:53 that takes every question and never answers; without it the
// resolver would be refused at once.
class SilentServer {
 public:
  SilentServer() {
    test::sock_startup();
#ifdef _WIN32
    fd_ = static_cast<int>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
#else
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      test::sock_close(fd_);
      fd_ = -1;
    }
  }
  ~SilentServer() {
    if (fd_ >= 0) test::sock_close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

#ifndef _WIN32
TEST(ResolverSilent, RunsInsideItsOwnNamespaces) {
  if (inside_silent_namespace()) GTEST_SKIP() << "already inside";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for unshare";
  if (std::system("unshare -mn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no unshare here";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  char conf[] = "/tmp/morvel-resolv-XXXXXX";
  int fd = mkstemp(conf);
  ASSERT_GE(fd, 0);
  // The resolver's own default wait is far longer than any deadline below.
  const char text[] = "nameserver 127.0.0.1\noptions timeout:10 attempts:2\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fd);
  // Not this test again: its skip inside would print a "[  SKIPPED ]" line, and ctest takes
  // any such line in the output for a skip of this test, failures inside included.
  std::string command = std::string("unshare -mn sh -c 'ip link set lo up && mount --bind ") +
                        conf + " /etc/resolv.conf && MORVEL_SILENT_DNS=1 exec \"" + self +
                        "\" --gtest_filter=ResolverSilent.*-ResolverSilent.RunsInsideItsOwnNamespaces'";
  int status = std::system(command.c_str());
  unlink(conf);
  EXPECT_EQ(status, 0) << command;
}
#endif

TEST(ResolverSilent, TheWaitEndsAtTheDeadlineOrOnCancel) {
  if (!inside_silent_namespace()) GTEST_SKIP() << "runs inside its own namespaces only";
  SilentServer silent;
  ASSERT_TRUE(silent.ok());
  struct Case {
    const char* name;
    int64_t deadline_ms;
    int64_t cancel_after_ms;  // < 0: never
    ResolveResult want;
    int64_t want_ms;
  };
  const Case cases[] = {
      {"deadline", 1000, -1, ResolveResult::timed_out, 1000},
      {"cancelled", 20000, 300, ResolveResult::cancelled, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveBlocks live;
    uint64_t t0 = monotonic_ms();
    CancelAt cancel{c.cancel_after_ms < 0 ? UINT64_MAX : t0 + c.cancel_after_ms};
    addrinfo* list = nullptr;
    EXPECT_EQ(socket_resolve(kSilentName, "80", deadline_after_ms(c.deadline_ms), &CancelAt::check,
                             &cancel, 100, &list),
              c.want);
    int64_t took = elapsed_since(t0);
    EXPECT_EQ(list, nullptr);
    EXPECT_GE(took, c.want_ms - 5);
    EXPECT_LT(took, c.want_ms + kSlackMs);
    // The abandoned thread holds only memory of its own.
    EXPECT_TRUE(live.leak_free());
  }
}

// Through the whole request: the connect deadline covers name resolution, the total deadline
// bounds it too, and each failure names its limit with phase "dns".
TEST(ResolverSilent, TheRequestsLimitsBoundResolution) {
  if (!inside_silent_namespace()) GTEST_SKIP() << "runs inside its own namespaces only";
  SilentServer silent;
  ASSERT_TRUE(silent.ok());
  struct Case {
    const char* name;
    int32_t total_ms;
    int32_t connect_ms;
    const char* message;
    int64_t want_ms;
  };
  const Case cases[] = {
      {"total", 1000, -1, "the total deadline of 1 s expired", 1000},
      {"connect", 0, 500, "the connect deadline of 0.5 s expired", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveBlocks live;
    RequestOptions opts;
    request_options_init(&opts);
    opts.timeout_ms = c.total_ms;
    opts.connect_timeout_ms = c.connect_ms;
    opts.proxy_set = 1;
    Response resp;
    ErrorInfo err;
    uint64_t t0 = monotonic_ms();
    std::string url = std::string("http://") + kSilentName + "/";
    EXPECT_EQ(perform_request(&resp, url.c_str(), nullptr, &opts, &err), mv_timeout_error);
    int64_t took = elapsed_since(t0);
    EXPECT_STREQ(err.message, c.message);
    EXPECT_EQ(err.phase, Phase::dns);
    EXPECT_GE(took, c.want_ms - 5);
    EXPECT_LT(took, c.want_ms + kSlackMs);
    EXPECT_TRUE(live.leak_free());
  }
}

}  // namespace
}  // namespace mv
