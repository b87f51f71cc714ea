#include "core/file_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace mv {
namespace {

TEST(PathAbsolute, Cases) {
  char cwd[kPathBytes];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  std::string long_name(kPathBytes, 'x');
  struct Case {
    const char* name;
    const char* path;
    uint64_t capacity;
    bool ok;
    std::string expected;
  } cases[] = {
#ifdef _WIN32
      // GetFullPathNameA's rules: one separator, dot segments resolved.
      {"absolute stays", "C:\\ssl\\ca.pem", kPathBytes, true, "C:\\ssl\\ca.pem"},
      {"forward slashes become backslashes", "C:/ssl/ca.pem", kPathBytes, true,
       "C:\\ssl\\ca.pem"},
      {"relative joins the current directory", "certs\\ca.pem", kPathBytes, true,
       here + "\\certs\\ca.pem"},
      {"dot segments are resolved", ".\\ca.pem", kPathBytes, true, here + "\\ca.pem"},
      {"empty", "", kPathBytes, false, ""},
      {"null", nullptr, kPathBytes, false, ""},
      {"too long", long_name.c_str(), kPathBytes, false, ""},
      {"exactly too small", "C:\\ab", 5, false, ""},
      {"exactly fits", "C:\\ab", 6, true, "C:\\ab"},
#else
      {"absolute stays", "/etc/ssl/ca.pem", kPathBytes, true, "/etc/ssl/ca.pem"},
      {"relative joins the current directory", "certs/ca.pem", kPathBytes, true,
       here + "/certs/ca.pem"},
      {"dot segments are kept", "./ca.pem", kPathBytes, true, here + "/./ca.pem"},
      {"empty", "", kPathBytes, false, ""},
      {"null", nullptr, kPathBytes, false, ""},
      {"too long", long_name.c_str(), kPathBytes, false, ""},
      {"exactly too small", "/ab", 3, false, ""},
      {"exactly fits", "/ab", 4, true, "/ab"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[kPathBytes] = "junk";
    EXPECT_EQ(path_absolute(c.path, out, c.capacity), c.ok);
    EXPECT_EQ(std::string(out), c.expected);
  }
}

TEST(PathAbsolute, TheRootDirectoryHasNoDoubleSlash) {
  char cwd[kPathBytes];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
#ifdef _WIN32
  const char* root = "C:\\";
  const char* expected = "C:\\etc";
#else
  const char* root = "/";
  const char* expected = "/etc";
#endif
  ASSERT_EQ(chdir(root), 0);
  char out[kPathBytes];
  EXPECT_TRUE(path_absolute("etc", out, sizeof out));
  EXPECT_STREQ(out, expected);
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
}  // namespace mv
