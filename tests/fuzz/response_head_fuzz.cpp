// Response heads: the wire parser, parse_response_head, decide_framing and
// read_final_response_head over a stream that delivers the bytes in fuzz-chosen pieces. Any bytes
// parse or fail cleanly; parsing a head in two steps (the second told how much the first saw)
// gives the same result as parsing it at once (a fresh parse may only reject a bad line of an
// unfinished head sooner); a returned final head is never interim and lies
// within the bytes read.
//
// Input: a flags byte (bit 0: the request was HEAD; bit 1: inject an allocation failure after
// the countdown byte), the countdown byte, the split byte (where the first step stops, as a
// fraction of the head), three piece-size bytes for the stream, then the response bytes.
#include <cstring>

#include "core/buffer.h"
#include "fuzz_support.h"
#include "http1/response_head.h"
#include "http1/wire_parser.h"

namespace {

struct Parsed {
  mv::ErrorCode rc;
  uint64_t len;
  int32_t status;
  int32_t minor;
  uint64_t fields;
};

Parsed parse(const uint8_t* bytes, uint64_t len, uint64_t first_len, bool is_head) {
  mv::ResponseHead head;
  mv::response_head_init(&head);
  mv::ErrorInfo err;
  mv::error_clear(&err);
  Parsed p{mv::mv_ok, 0, 0, 0, 0};
  if (first_len > 0 && first_len < len) {
    p.rc = mv::parse_response_head(&head, bytes, first_len, 0, &p.len, &err);
    if (p.rc == mv::mv_wouldblock) {
      mv::response_head_free(&head);
      mv::response_head_init(&head);
      p.rc = mv::parse_response_head(&head, bytes, len, first_len, &p.len, &err);
    }
  } else {
    p.rc = mv::parse_response_head(&head, bytes, len, 0, &p.len, &err);
  }
  if (p.rc == mv::mv_ok) {
    MV_FUZZ_CHECK(p.len > 0 && p.len <= len);
    MV_FUZZ_CHECK(head.status >= 100 && head.status <= 599);
    MV_FUZZ_CHECK(head.minor_version == 0 || head.minor_version == 1);
    MV_FUZZ_CHECK(std::strlen(head.reason) < mv::kReasonBytes);
    MV_FUZZ_CHECK(head.headers.count <= mv::kReceivedMaxFields);
    p.status = head.status;
    p.minor = head.minor_version;
    p.fields = head.headers.count;
    mv::ErrorInfo ferr;
    mv::error_clear(&ferr);
    if (mv::decide_framing(&head, is_head, &ferr) == mv::mv_ok) {
      if (head.framing.mode != mv::BodyMode::length) MV_FUZZ_CHECK(head.framing.content_length == 0);
      if (head.framing.mode == mv::BodyMode::until_close) MV_FUZZ_CHECK(!head.framing.reusable);
    } else {
      MV_FUZZ_CHECK(head.framing.mode == mv::BodyMode::none);
    }
  }
  mv::response_head_free(&head);
  return p;
}

void wire_parse(const uint8_t* bytes, uint64_t len, uint64_t first_len) {
  mv::WireField fields[mv::kResponseMaxHeaderLines];
  int32_t minor = 0, status = 0;
  const char* reason = nullptr;
  uint64_t reason_len = 0, count = mv::kResponseMaxHeaderLines;
  int64_t whole = mv::wire_parse_response(bytes, len, 0, &minor, &status, &reason, &reason_len,
                                          fields, &count);
  if (whole >= 0) {
    MV_FUZZ_CHECK(static_cast<uint64_t>(whole) <= len);
    MV_FUZZ_CHECK(count <= mv::kResponseMaxHeaderLines);
    for (uint64_t i = 0; i < count; i++) {
      if (fields[i].name) {
        MV_FUZZ_CHECK(fields[i].name >= reinterpret_cast<const char*>(bytes));
        MV_FUZZ_CHECK(fields[i].name + fields[i].name_len <= reinterpret_cast<const char*>(bytes) + whole);
      }
      MV_FUZZ_CHECK(fields[i].value_len == 0 ||
                    fields[i].value + fields[i].value_len <= reinterpret_cast<const char*>(bytes) + whole);
    }
  } else {
    MV_FUZZ_CHECK(whole == mv::kWireMalformed || whole == mv::kWireIncomplete ||
                  whole == mv::kWireFieldLimit);
    MV_FUZZ_CHECK(count == 0);
  }
  if (first_len > 0 && first_len < len) {
    count = mv::kResponseMaxHeaderLines;
    int64_t first = mv::wire_parse_response(bytes, first_len, 0, &minor, &status, &reason,
                                            &reason_len, fields, &count);
    if (first == mv::kWireIncomplete) {
      count = mv::kResponseMaxHeaderLines;
      int64_t second = mv::wire_parse_response(bytes, len, first_len, &minor, &status, &reason,
                                               &reason_len, fields, &count);
      bool refused = whole == mv::kWireMalformed || whole == mv::kWireFieldLimit;
      MV_FUZZ_CHECK(second == whole || (refused && second == mv::kWireIncomplete));
    }
  }
  uint64_t hcount = mv::kResponseMaxHeaderLines;
  (void)mv::wire_parse_headers(bytes, len, 0, fields, &hcount);
}

void read_from_stream(const uint8_t* bytes, uint64_t len, const uint8_t* sizes) {
  mv::fuzz::MemoryStream m{bytes, len, 0, sizes, 3, 0};
  mv::ByteStream stream{&mv::fuzz::kMemoryStreamOps, &m};
  mv::ByteBuffer buf;
  if (!mv::buffer_init(&buf, mv::kResponseBufferInitialBytes, mv::kResponseBufferLimitBytes)) return;
  mv::ResponseHead head;
  mv::response_head_init(&head);
  mv::ErrorInfo err;
  mv::error_clear(&err);
  uint64_t out_len = 0;
  mv::ErrorCode rc = mv::read_final_response_head(&stream, &buf, &head, &out_len,
                                                  mv::deadline_infinite(), &err);
  if (rc == mv::mv_ok) {
    MV_FUZZ_CHECK(head.status >= 200 && head.status <= 599);
    MV_FUZZ_CHECK(out_len > 0 && out_len <= buf.length);
  } else {
    MV_FUZZ_CHECK(err.code != 0 || rc == mv::mv_memory_error);
  }
  mv::response_head_free(&head);
  mv::buffer_free(&buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  uint8_t flags = in.byte();
  uint8_t countdown = in.byte();
  uint8_t split = in.byte();
  uint8_t sizes[3] = {in.byte(), in.byte(), in.byte()};
  const uint8_t* bytes = in.rest();
  uint64_t len = in.rest_size();
  bool is_head = (flags & 1) != 0;
  uint64_t first_len = len * split / 256;

  if (flags & 2) {
    mv::fuzz::maybe_inject_alloc_failure(countdown);
    (void)parse(bytes, len, 0, is_head);
    read_from_stream(bytes, len, sizes);
    return 0;
  }
  Parsed whole = parse(bytes, len, 0, is_head);
  Parsed stepped = parse(bytes, len, first_len, is_head);
  // A fresh parse may reject a bad line before the head is complete; a resumed one only looks for
  // the end of the head first, and reports the same fault once the head is whole.
  bool early_reject = whole.rc == mv::mv_http_parse_error && stepped.rc == mv::mv_wouldblock;
  MV_FUZZ_CHECK(whole.rc == stepped.rc || early_reject);
  if (whole.rc == mv::mv_ok) {
    MV_FUZZ_CHECK(whole.len == stepped.len && whole.status == stepped.status &&
                  whole.minor == stepped.minor && whole.fields == stepped.fields);
  }
  wire_parse(bytes, len, first_len);
  read_from_stream(bytes, len, sizes);
  return 0;
}
