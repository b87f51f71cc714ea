#include "net/host_address.h"

#include <gtest/gtest.h>

#include <cstring>

namespace mv {
namespace {

TEST(HostIsIpLiteral, Table) {
  struct Row {
    const char* text;
    bool ip;
  };
  const Row rows[] = {
      {"1.2.3.4", true},      {"255.255.255.255", true}, {"::1", true},
      {"[::1]", true},        {"fe80::1%eth0", true},    {"a:b", false},
      {"1.2.3.4.5", false},   {"...", false},            {"a.b.c.d", false},
      {"1.2.3.4a", false},    {"", false},               {"256.1.1.1", false},
      {"localhost", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(host_is_ip_literal(row.text, std::strlen(row.text)), row.ip);
  }
}

}  // namespace
}  // namespace mv
