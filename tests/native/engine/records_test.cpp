#include "engine/records.h"

#include <gtest/gtest.h>

#include "core/alloc.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

TEST(RequestOptions, DefaultsAndEffectiveValues) {
  RequestOptions opts;
  request_options_init(&opts);
  EXPECT_EQ(opts.timeout_ms, 0);
  EXPECT_EQ(opts.connect_timeout_ms, 10000);
  EXPECT_EQ(opts.idle_timeout_ms, 30000);
  EXPECT_EQ(opts.max_redirects, 10);
  EXPECT_EQ(opts.verify, 1);
  EXPECT_EQ(opts.max_body_bytes, UINT64_C(16777216));
  EXPECT_EQ(opts.http_version, HttpVersion::automatic);
  EXPECT_EQ(opts.pool, nullptr);
  EXPECT_EQ(opts.cancel, nullptr);
  EXPECT_EQ(opts.proxy_set, 0);

  // The field's value, then the effective ones of the total, connect, idle and stream limits
  // when every field holds it; -1 is no limit. A total deadline is only ever asked for.
  const struct {
    int32_t value;
    int32_t total, connect, idle, stream;
  } cases[] = {
      {0, -1, 10000, 30000, -1},
      {-5, -1, -1, -1, -1},
      {1500, 1500, 1500, 1500, 1500},
  };
  for (const auto& c : cases) {
    opts.timeout_ms = opts.connect_timeout_ms = opts.idle_timeout_ms = c.value;
    opts.stream_timeout_ms = c.value;
    EXPECT_EQ(request_options_timeout_ms(&opts), c.total) << c.value;
    EXPECT_EQ(request_options_connect_timeout_ms(&opts), c.connect) << c.value;
    EXPECT_EQ(request_options_idle_timeout_ms(&opts), c.idle) << c.value;
    EXPECT_EQ(request_options_stream_timeout_ms(&opts), c.stream) << c.value;
  }
  opts.max_body_bytes = 0;
  EXPECT_EQ(request_options_max_body_bytes(&opts), UINT64_C(16777216));
  opts.max_body_bytes = 5;
  EXPECT_EQ(request_options_max_body_bytes(&opts), 5u);
  EXPECT_EQ(request_options_timeout_ms(nullptr), -1);
  EXPECT_EQ(request_options_connect_timeout_ms(nullptr), 10000);
  EXPECT_EQ(request_options_idle_timeout_ms(nullptr), 30000);
  EXPECT_EQ(request_options_max_body_bytes(nullptr), UINT64_C(16777216));
}

TEST(Response, InitBoundsListsAndMarksTimingsUnmeasured) {
  Response resp;
  response_init(&resp);
  EXPECT_EQ(resp.headers.max_count, 1000u);
  EXPECT_EQ(resp.trailers.max_bytes, 294144u);
  const int64_t* us[] = {&resp.timings.dns_us,           &resp.timings.connect_us,
                         &resp.timings.tls_us,           &resp.timings.request_write_us,
                         &resp.timings.ttfb_us,          &resp.timings.response_read_us,
                         &resp.timings.total_us,         &resp.timings.hop_start_us,
                         &resp.timings.dns_start_us,     &resp.timings.connect_start_us,
                         &resp.timings.tls_start_us,     &resp.timings.request_start_us};
  for (const int64_t* value : us) EXPECT_EQ(*value, -1);
  EXPECT_EQ(resp.timings.body_bytes_wire, 0u);
  EXPECT_EQ(resp.timings.body_bytes_decoded, 0u);
  EXPECT_EQ(resp.stream, nullptr);
}

TEST(Response, FreeReleasesEverythingAndIsRepeatable) {
  test::LiveBlocks live;
  Response resp;
  response_init(&resp);
  ASSERT_EQ(header_list_add_cstr(&resp.headers, "Content-Type", "text/plain"), mv_ok);
  ASSERT_EQ(header_list_add_cstr(&resp.trailers, "Grpc-Status", "0"), mv_ok);
  ASSERT_TRUE(buffer_append_str(&resp.body, "hello"));
  // response_free releases these strings, so each must be a counted heap copy; a literal here
  // would be passed to the allocator.
  resp.url = counted_strdup("http://h/");
  resp.method = counted_strdup("GET");
  resp.tls_version = counted_strdup("TLSv1.3");
  resp.tls_cipher = counted_strdup("TLS_AES_128_GCM_SHA256");
  resp.remote_ip = counted_strdup("127.0.0.1");
  resp.trust_backend = counted_strdup("OpenSSL system defaults");
  response_free(&resp);
  EXPECT_TRUE(live.leak_free());
  EXPECT_EQ(resp.url, nullptr);
  EXPECT_EQ(resp.headers.count, 0u);
  // The first free clears the pointers and counts, which is what lets the second find nothing to
  // release.
  response_free(&resp);
  response_free(nullptr);
  EXPECT_TRUE(live.leak_free());
}

}  // namespace
}  // namespace mv
