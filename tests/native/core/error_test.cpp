/*
 * Checks how an error code expands to a chain of class names, most specific first, how codes and
 * phases are named, which codes may be retried and how internal codes map to public ones. Those
 * are plain lookups by number. The last test instead writes one ErrorInfo again and again, so what
 * it expects at each step depends on what the step before left there.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

// The returned count says how many entries were filled. The array holds five, so room must not be
// larger than that.
std::vector<std::string> chain_of(int32_t code, int room = 5) {
  const char* names[5] = {};
  int n = error_class_chain(code, names, room);
  return std::vector<std::string>(names, names + n);
}

TEST(ErrorModel, ClassChains) {
  using V = std::vector<std::string>;
  EXPECT_EQ(chain_of(mv_tls_hostname_error),
            (V{"mv_tls_hostname_error", "mv_tls_error", "mv_error", "morvel_error"}));
  EXPECT_EQ(chain_of(mv_dns_error), (V{"mv_dns_error", "mv_error", "morvel_error"}));
  EXPECT_EQ(chain_of(mv_interrupted_error),
            (V{"mv_interrupted_error", "mv_cancelled_error", "mv_error", "morvel_error"}));
  EXPECT_EQ(chain_of(mv_too_many_redirects),
            (V{"mv_too_many_redirects", "mv_redirect_error", "mv_error", "morvel_error"}));
  EXPECT_EQ(chain_of(mv_proxy_auth_error)[1], "mv_proxy_error");
  EXPECT_EQ(chain_of(mv_http_server_error)[1], "mv_http_status_error");
  EXPECT_EQ(chain_of(mv_fork_error), (V{"mv_fork_error", "mv_error", "morvel_error"}));
  EXPECT_EQ(chain_of(mv_io_error), (V{"mv_io_error", "mv_error", "morvel_error"}));
  for (int32_t code : {0, 28, 29, 30, -1}) {
    EXPECT_TRUE(chain_of(code).empty()) << code;
  }
  // When room runs out, the general end of the chain is dropped and the specific names stay.
  EXPECT_EQ(chain_of(mv_tls_pin_error, 2), (V{"mv_tls_pin_error", "mv_tls_error"}));
  const char* names[1];
  EXPECT_EQ(error_class_chain(mv_dns_error, names, 0), 0);
  EXPECT_EQ(error_class_chain(mv_dns_error, nullptr, 5), 0);
}

TEST(ErrorModel, NamesPhasesAndRetry) {
  EXPECT_STREQ(error_code_name(0), "mv_ok");
  EXPECT_STREQ(error_code_name(27), "mv_io_error");
  EXPECT_STREQ(error_code_name(29), "mv_wouldblock");
  // Numbers past the end of the tables get a general name rather than an out-of-range read: 30
  // gives mv_error, phase 8 gives none.
  EXPECT_STREQ(error_code_name(30), "mv_error");
  EXPECT_STREQ(error_phase_name(static_cast<uint32_t>(Phase::ttfb)), "ttfb");
  EXPECT_STREQ(error_phase_name(7), "decode");
  EXPECT_STREQ(error_phase_name(8), "none");
  for (uint32_t code = 0; code < 40; ++code) {
    bool expected = code == 3 || code == 4 || code == 5 || code == 27;
    EXPECT_EQ(error_is_retryable(code), expected) << code;
  }
  EXPECT_FALSE(error_is_retryable(static_cast<uint32_t>(-1)));
  EXPECT_EQ(error_public_code(mv_closed), mv_io_error);
  EXPECT_EQ(error_public_code(mv_wouldblock), mv_io_error);
  EXPECT_EQ(error_public_code(mv_timeout_error), mv_timeout_error);
}

TEST(ErrorModel, SetFormatsAndClearsNativeFields) {
  ErrorInfo err;
  error_clear(&err);
  error_set(&err, mv_timeout_error, Phase::read, "waited %d ms for '%s'", 250, "h");
  error_set_native(&err, "openssl", 42);
  EXPECT_EQ(err.code, mv_timeout_error);
  EXPECT_EQ(err.phase, Phase::read);
  EXPECT_STREQ(err.message, "waited 250 ms for 'h'");
  EXPECT_STREQ(err.native_source, "openssl");
  EXPECT_EQ(err.native_code, 42);
  // Setting a new error wipes the native source and number, so error_set_native has to come after
  // error_set.
  error_set(&err, mv_io_error, Phase::write, "again");
  EXPECT_STREQ(err.native_source, "");
  EXPECT_EQ(err.native_code, 0);

  std::string long_text(300, 'y');
  error_set(&err, mv_io_error, Phase::none, "%s", long_text.c_str());
  // Of 300 characters 255 are kept; the rest is cut without an error.
  EXPECT_EQ(std::string(err.message), long_text.substr(0, 255));

  error_set_native(&err, "abcdefghijklmnopqrstuvwxyz1234", 7);
  // The 30-character source is cut to its first 23 characters.
  EXPECT_STREQ(err.native_source, "abcdefghijklmnopqrstuvw");
  // A null source keeps the earlier name and still replaces the number.
  error_set_native(&err, nullptr, 9);
  EXPECT_STREQ(err.native_source, "abcdefghijklmnopqrstuvw");
  EXPECT_EQ(err.native_code, 9);

  error_clear(&err);
  EXPECT_EQ(err.code, 0);
  EXPECT_STREQ(err.message, "");
  error_set(nullptr, mv_io_error, Phase::none, "ignored");
  error_set_native(nullptr, "x", 1);
  error_clear(nullptr);
}

}  // namespace
}  // namespace mv
