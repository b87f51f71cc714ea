#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/alloc_check.h"
#include "../support/temp_file.h"

namespace mv {
namespace {

using test::LiveBlocks;
using test::TempFile;

// A field written as the test wants it; file is the file's contents, the file made for the row.
struct Field {
  const char* name;
  std::string value;
  bool is_file = false;
  const char* filename = nullptr;
  const char* type = nullptr;
};

Field value(const char* name, std::string v) { return Field{name, std::move(v)}; }
Field file(const char* name, std::string contents, const char* filename, const char* type) {
  return Field{name, std::move(contents), true, filename, type};
}

struct Built {
  ErrorCode rc = mv_ok;
  std::string message;
  std::string body;
  uint64_t size = 0;
};

Built build(const std::vector<Field>& fields, const char* boundary) {
  Built out;
  std::vector<TempFile> files;
  files.reserve(fields.size());
  std::vector<MultipartField> parts;
  for (const Field& f : fields) {
    MultipartField m{};
    m.name = f.name;
    if (f.is_file) {
      files.emplace_back(f.value);
      m.path = files.back().path.c_str();
      m.filename = f.filename;
      m.content_type = f.type;
    } else {
      m.value = reinterpret_cast<const uint8_t*>(f.value.data());
      m.value_len = f.value.size();
    }
    parts.push_back(m);
  }
  BodyParts* body = body_parts_new();
  ErrorInfo err{};
  out.rc = multipart_build(body, parts.data(), parts.size(), boundary, &err);
  out.message = err.message;
  if (out.rc == mv_ok) {
    BodySource source = body_parts_source(body);
    out.size = source.body_size;
    for (;;) {
      const uint8_t* data = nullptr;
      uint64_t len = 0;
      if (source.body_read(source.body_state, &data, &len, nullptr, &err) != mv_ok || len == 0) {
        break;
      }
      out.body.append(reinterpret_cast<const char*>(data), len);
    }
  }
  body_parts_free(body);
  return out;
}

TEST(Multipart, PartsFramingAndEscapes) {
  struct Row {
    const char* name;
    std::vector<Field> fields;
    std::string expected;
  } rows[] = {
      {"one value", {value("a", "1")},
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B--\r\n"},
      {"empty value and no fields after", {value("empty", "")},
       "--B\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--B--\r\n"},
      {"no fields", {}, "--B--\r\n"},
      {"value then file with type and filename",
       {value("note", "hi"), file("doc", "FILE\r\nBYTES", "a.txt", "text/plain")},
       "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nFILE\r\nBYTES\r\n--B--\r\n"},
      {"file without filename or type, then a value",
       {file("f", "", nullptr, nullptr), value("v", "x")},
       "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nx\r\n--B--\r\n"},
      {"names and filenames escaped",
       {file("q\"b\\c\r\nd", "z", "my \"file\"\r\n\\.txt", "application/octet-stream")},
       "--B\r\nContent-Disposition: form-data; name=\"q%22b%5Cc%0D%0Ad\"; "
       "filename=\"my %22file%22%0D%0A%5C.txt\"\r\nContent-Type: application/octet-stream\r\n\r\n"
       "z\r\n--B--\r\n"},
      {"UTF-8 names go as they are", {value("caf\xc3\xa9", "\xe2\x82\xac")},
       "--B\r\nContent-Disposition: form-data; name=\"caf\xc3\xa9\"\r\n\r\n\xe2\x82\xac\r\n"
       "--B--\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    Built b = build(row.fields, "B");
    ASSERT_EQ(b.rc, mv_ok) << b.message;
    EXPECT_EQ(b.body, row.expected);
    EXPECT_EQ(b.size, row.expected.size()) << "the announced length is the bytes sent";
    EXPECT_TRUE(live.leak_free());
  }
}

TEST(Multipart, RefusedBoundariesValuesAndTypes) {
  std::string longest(kMultipartBoundaryMaxBytes, 'x');
  std::string too_long = longest + "x";
  struct Row {
    const char* name;
    std::vector<Field> fields;
    std::string boundary;
    ErrorCode rc;
    const char* message;
  } rows[] = {
      {"boundary in a value", {value("a", "x"), value("msg", "...--sep...")}, "sep",
       mv_http_parse_error, "the value of form field `msg` contains the multipart boundary"},
      {"empty boundary", {value("a", "1")}, "", mv_http_parse_error,
       "the multipart boundary must be 1 to 70 letters, digits or '()+_,-./:=? and not end in a "
       "space"},
      {"boundary too long", {value("a", "1")}, too_long, mv_http_parse_error,
       "the multipart boundary must be 1 to 70"},
      {"boundary ending in a space", {value("a", "1")}, "ab ", mv_http_parse_error,
       "the multipart boundary must be"},
      {"boundary with a quote", {value("a", "1")}, "a\"b", mv_http_parse_error,
       "the multipart boundary must be"},
      {"type with CR LF", {file("f", "x", "f", "text/plain\r\nX-Evil: 1")}, "B",
       mv_http_parse_error, "the content type of form field `f` must not contain CR or LF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    Built b = build(row.fields, row.boundary.c_str());
    EXPECT_EQ(b.rc, row.rc);
    EXPECT_EQ(b.message.rfind(row.message, 0), 0u) << b.message;
    EXPECT_TRUE(live.leak_free());
  }
  // The boundary is looked for in values only: a file holding it is the caller's choice of
  // boundary to make, and the longest boundary is fine.
  EXPECT_EQ(build({file("f", "--sep--", "f", nullptr)}, "sep").rc, mv_ok);
  EXPECT_EQ(build({value("a", "1")}, longest.c_str()).rc, mv_ok);
}

TEST(Multipart, AFileThatCannotBeOpenedFailsTheBuild) {
  LiveBlocks live;
  MultipartField f{};
  f.name = "f";
  f.path = "/nonexistent/upload.bin";
  BodyParts* body = body_parts_new();
  ErrorInfo err{};
  EXPECT_EQ(multipart_build(body, &f, 1, "B", &err), mv_io_error);
  EXPECT_STREQ(err.message, "cannot open the file `/nonexistent/upload.bin` to send it");
  body_parts_free(body);
  EXPECT_TRUE(live.leak_free());
}

TEST(Multipart, EveryAllocationFailureLeavesNothingBehind) {
  TempFile contents("file bytes");
  MultipartField fields[3] = {};
  fields[0].name = "a";
  fields[0].value = reinterpret_cast<const uint8_t*>("value");
  fields[0].value_len = 5;
  fields[1].name = "f";
  fields[1].path = contents.path.c_str();
  fields[1].filename = "f.txt";
  fields[2] = fields[0];
  test::for_each_allocation_failure([&] {
    BodyParts* body = body_parts_new();
    if (body == nullptr) return;
    ErrorInfo err{};
    multipart_build(body, fields, 3, "B", &err);
    body_parts_free(body);
  });
}

}  // namespace
}  // namespace mv
