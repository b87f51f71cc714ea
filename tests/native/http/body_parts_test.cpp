#include "http/body_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../support/alloc_check.h"
#include "../support/temp_file.h"

namespace mv {
namespace {

using test::LiveBlocks;
using test::TempFile;

// Reads the source to its end: the bytes, or the failure's code and message.
struct Drained {
  ErrorCode rc = mv_ok;
  std::string bytes;
  std::string message;
  int pieces = 0;
};

Drained drain(const BodySource& source) {
  Drained out;
  for (;;) {
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    ErrorInfo err{};
    out.rc = source.body_read(source.body_state, &data, &len, nullptr, &err);
    if (out.rc != mv_ok) {
      out.message = err.message;
      return out;
    }
    if (len == 0) return out;
    out.bytes.append(reinterpret_cast<const char*>(data), len);
    out.pieces += 1;
  }
}

std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(BodyParts, RunsAndFilesInOrderSizedAndReadAgainAfterRewind) {
  LiveBlocks live;
  // Larger than one read, so the file comes in several pieces.
  std::string big = pattern_bytes(kBodyPartsReadBytes * 2 + 123);
  TempFile file(big);
  TempFile empty("");
  ASSERT_FALSE(file.path.empty());
  BodyParts* parts = body_parts_new();
  ASSERT_NE(parts, nullptr);
  ErrorInfo err{};
  ASSERT_EQ(body_parts_add_text(parts, "head|", &err), mv_ok);
  ASSERT_EQ(body_parts_add_file(parts, file.path.c_str(), &err), mv_ok);
  ASSERT_EQ(body_parts_add_file(parts, empty.path.c_str(), &err), mv_ok);
  ASSERT_EQ(body_parts_add_bytes(parts, nullptr, 0, &err), mv_ok);
  ASSERT_EQ(body_parts_add_text(parts, "|tail", &err), mv_ok);
  BodySource source = body_parts_source(parts);
  std::string expected = "head|" + big + "|tail";
  EXPECT_TRUE(body_source_sized(&source));
  EXPECT_TRUE(body_source_rewindable(&source));
  EXPECT_EQ(source.body_size, expected.size());

  Drained first = drain(source);
  ASSERT_EQ(first.rc, mv_ok) << first.message;
  EXPECT_EQ(first.bytes, expected);
  EXPECT_EQ(first.pieces, 5);
  // A rewind in the middle of the file starts from the first byte, too.
  ASSERT_EQ(source.body_rewind(source.body_state, &err), mv_ok);
  const uint8_t* data = nullptr;
  uint64_t len = 0;
  ASSERT_EQ(source.body_read(source.body_state, &data, &len, nullptr, &err), mv_ok);
  ASSERT_EQ(source.body_read(source.body_state, &data, &len, nullptr, &err), mv_ok);
  ASSERT_EQ(source.body_rewind(source.body_state, &err), mv_ok);
  EXPECT_EQ(drain(source).bytes, expected);
  source.body_release(source.body_state);
  EXPECT_TRUE(live.leak_free());
}

TEST(BodyParts, ProgressCountsEveryPassFromZeroAndFreesItsData) {
  LiveBlocks live;
  TempFile file(pattern_bytes(kBodyPartsReadBytes + 10));
  struct Seen {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    int freed = 0;
  } seen;
  BodyParts* parts = body_parts_new();
  ErrorInfo err{};
  ASSERT_EQ(body_parts_add_text(parts, "ab", &err), mv_ok);
  ASSERT_EQ(body_parts_add_file(parts, file.path.c_str(), &err), mv_ok);
  body_parts_set_progress(
      parts,
      [](void* data, uint64_t handed, uint64_t total) {
        static_cast<Seen*>(data)->calls.emplace_back(handed, total);
      },
      [](void* data) { static_cast<Seen*>(data)->freed += 1; }, &seen);
  BodySource source = body_parts_source(parts);
  const uint64_t total = 2 + kBodyPartsReadBytes + 10;
  const std::vector<std::pair<uint64_t, uint64_t>> pass = {
      {2, total}, {2 + kBodyPartsReadBytes, total}, {total, total}};
  drain(source);
  EXPECT_EQ(seen.calls, pass);
  ASSERT_EQ(source.body_rewind(source.body_state, &err), mv_ok);
  seen.calls.clear();
  drain(source);
  EXPECT_EQ(seen.calls, pass) << "a pass after a rewind counts from 0 again";
  source.body_release(source.body_state);
  EXPECT_EQ(seen.freed, 1);
  EXPECT_TRUE(live.leak_free());
}

TEST(BodyParts, AFileThatChangesAfterItWasMeasuredFailsTheBody) {
  struct Row {
    const char* name;
    const char* now;  // the contents when the body is read; null: the file is gone
    const char* message;
  } rows[] = {
      {"shrank", "abc", "shrank while it was sent: 3 of the 6 bytes it had when the request "
                        "began were there"},
      {"emptied", "", "shrank while it was sent: 0 of the 6 bytes"},
      {"grew", "abcdefg", "grew while it was sent: it was 6 bytes when the request began"},
      {"removed", nullptr, "cannot open the file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    auto* file = new TempFile("abcdef");
    BodyParts* parts = body_parts_new();
    ErrorInfo err{};
    ASSERT_EQ(body_parts_add_file(parts, file->path.c_str(), &err), mv_ok);
    if (row.now != nullptr) {
      file->write(row.now);
    } else {
      delete file;
      file = nullptr;
    }
    BodySource source = body_parts_source(parts);
    Drained d = drain(source);
    EXPECT_EQ(d.rc, mv_io_error);
    EXPECT_NE(d.message.find(row.message), std::string::npos) << d.message;
    // Never more than the measured length goes out.
    EXPECT_LE(d.bytes.size(), 6u);
    source.body_release(source.body_state);
    delete file;
    EXPECT_TRUE(live.leak_free());
  }
}

TEST(BodyParts, AFileThatCannotBeOpenedIsNamed) {
  LiveBlocks live;
  BodyParts* parts = body_parts_new();
  ErrorInfo err{};
  EXPECT_EQ(body_parts_add_file(parts, "/nonexistent/dir/upload.bin", &err), mv_io_error);
  EXPECT_STREQ(err.message, "cannot open the file `/nonexistent/dir/upload.bin` to send it");
  EXPECT_EQ(parts->count, 0u);
  EXPECT_EQ(parts->total_len, 0u);
  body_parts_free(parts);
  EXPECT_TRUE(live.leak_free());
}

TEST(BodyParts, EveryAllocationFailureLeavesNothingBehind) {
  TempFile file(pattern_bytes(1000));
  test::for_each_allocation_failure([&] {
    BodyParts* parts = body_parts_new();
    if (parts == nullptr) return;
    ErrorInfo err{};
    for (int i = 0; i < 10; ++i) {
      if (body_parts_add_text(parts, "run", &err) != mv_ok) break;
      if (body_parts_add_file(parts, file.path.c_str(), &err) != mv_ok) break;
    }
    BodySource source = body_parts_source(parts);
    drain(source);
    source.body_release(source.body_state);
  });
}

}  // namespace
}  // namespace mv
