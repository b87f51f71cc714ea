#include "engine/cookie_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "net/url.h"
#include "support/alloc_check.h"
#include "support/socket_shim.h"

namespace mv {
namespace {

using test::for_each_allocation_failure;

constexpr int64_t kNow = 1700000000;

// A fresh directory under the temporary one, removed with what is in it.
struct TempDir {
  std::string path;
  TempDir() { path = test::make_temp_dir("mv-cookies-"); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void set(CookieStore* store, const char* line) {
  ParsedUrl u{};
  const char* url = "https://h.test/";
  ASSERT_EQ(url_parse(&u, url, url + std::strlen(url)), mv_ok);
  CookieVerdict v;
  EXPECT_EQ(cookie_jar_set(&store->jar, &u, line, kNow, &v), mv_ok);
  url_free(&u);
}

TEST(CookieStore, SavesOwnerOnlyAndLoadsItBack) {
  TempDir dir;
  std::string path = dir.path + "/cookies.txt";
  CookieStore* store = nullptr;
  ErrorInfo err{};
  uint64_t skipped = 7;
  // A missing file is an empty jar, and nothing is written until the jar changes.
  ASSERT_EQ(cookie_store_open(&store, path.c_str(), kNow, &skipped, &err), mv_ok) << err.message;
  EXPECT_EQ(skipped, 0u);
  EXPECT_EQ(cookie_store_save(store, kNow, &err), mv_ok);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  set(store, "sid=secret; Max-Age=3600; HttpOnly");
  set(store, "pref=dark; Path=/");
  ASSERT_EQ(cookie_store_save(store, kNow, &err), mv_ok) << err.message;
#ifndef _WIN32
  // (Windows files have no mode bits; the folder's access list decides.)
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  std::string first = slurp(path);
  EXPECT_NE(first.find("#HttpOnly_h.test\tFALSE\t/\tFALSE\t1700003600\tsid\tsecret\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("h.test\tFALSE\t/\tFALSE\t0\tpref\tdark\n"), std::string::npos) << first;
  cookie_store_free(store);

  // No temporary file is left beside it.
  std::string listing = dir.path + "/cookies.txt.mvck";
  EXPECT_NE(access((listing + std::to_string(getpid()) + ".0").c_str(), F_OK), 0);

  store = nullptr;
  ASSERT_EQ(cookie_store_open(&store, path.c_str(), kNow + 10, &skipped, &err), mv_ok);
  EXPECT_EQ(store->jar.count, 2u);
  // Unchanged since it was read: not written again.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(cookie_store_save(store, kNow + 10, &err), mv_ok);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  cookie_store_free(store);
}

TEST(CookieStore, FilesThatCannotBeUsedAreErrors) {
  TempDir dir;
  CookieStore* store = nullptr;
  ErrorInfo err{};
  // A directory where the file should be cannot be read.
  EXPECT_EQ(cookie_store_open(&store, dir.path.c_str(), kNow, nullptr, &err), mv_io_error);
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(std::string(err.message), "cannot read the cookie file " + dir.path);

  std::string path = dir.path + "/missing/cookies.txt";
  err = ErrorInfo{};
  ASSERT_EQ(cookie_store_open(&store, path.c_str(), kNow, nullptr, &err), mv_ok);
  set(store, "a=1");
  EXPECT_EQ(cookie_store_save(store, kNow, &err), mv_io_error);
  EXPECT_EQ(std::string(err.message), "cannot save the cookie file " + path);
  cookie_store_free(store);
}

TEST(CookieStore, OpenAndSaveUnderAllocationFailures) {
  TempDir dir;
  std::string path = dir.path + "/jar.txt";
  {
    std::ofstream out(path);
    out << "h.test\tFALSE\t/\tFALSE\t0\ta\t1\n.h.test\tTRUE\t/\tFALSE\t0\tb\t2\n";
  }
  for_each_allocation_failure([&path] {
    CookieStore* store = nullptr;
    ErrorInfo err{};
    ErrorCode rc = cookie_store_open(&store, path.c_str(), kNow, nullptr, &err);
    if (rc == mv_ok) {
      EXPECT_EQ(store->jar.count, 2u);
      store->jar.changes += 1;
      rc = cookie_store_save(store, kNow, &err);
      EXPECT_TRUE(rc == mv_ok || rc == mv_memory_error) << err.message;
      cookie_store_free(store);
    } else {
      EXPECT_EQ(rc, mv_memory_error);
      EXPECT_EQ(store, nullptr);
    }
  });
}

}  // namespace
}  // namespace mv
