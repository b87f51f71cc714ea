// The download file on Windows: the temporary file beside the target, MoveFileExA onto an
// existing target, and an abort that leaves the target and no temporary file behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/download.h"
#include "http/body_sink.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

// A fresh folder under the temporary directory, removed with its files afterwards.
class DownloadWin : public ::testing::Test {
 protected:
  // Tries up to 1000 names built from the process id and a counter. CreateDirectoryA fails when
  // the folder exists, so a leftover moves the loop on to the next number and the folder a test
  // gets starts out empty.
  void SetUp() override {
    char base[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof base, base), 0u);
    for (unsigned i = 0; i < 1000; ++i) {
      dir_ = std::string(base) + "mvdl_test_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(i);
      if (CreateDirectoryA(dir_.c_str(), nullptr)) return;
    }
    FAIL() << "no temporary folder";
  }
  // Deletes plain files only, and RemoveDirectoryA takes only an empty folder. A test that creates
  // a subfolder must remove it itself, or the whole test folder stays behind.
  void TearDown() override {
    for (const std::string& name : files()) DeleteFileA((dir_ + "\\" + name).c_str());
    RemoveDirectoryA(dir_.c_str());
  }

  std::string path(const std::string& name) const { return dir_ + "\\" + name; }

  // Subfolders are listed as well as files, in whatever order the system returns them. The tests
  // compare against lists of one name, so they do not depend on that order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir_ + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      std::string name = found.cFileName;
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return names;
  }

  static void put(const std::string& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
  }
  // A file that cannot be opened also gives an empty string, so a test that expects an empty file
  // has to check separately that the file exists.
  static std::string get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The name the sink is expected to try first: for process 1234, body.bin becomes
  // body.bin.mvdl1234.
  static std::string temp_name(const std::string& target) {
    return target + ".mvdl" + std::to_string(GetCurrentProcessId());
  }

  std::string dir_;
};

ErrorCode write_text(BodySink* sink, const std::string& text, ErrorInfo* err) {
  return sink_write(sink, reinterpret_cast<const uint8_t*>(text.data()), text.size(), err);
}

TEST_F(DownloadWin, FinishReplacesAnExistingTarget) {
  const std::string target = path("body.bin");
  // The old content is longer than "new\r\n", so a target that was overwritten in place instead of
  // replaced could show its leftover tail.
  put(target, "the old file, longer than the new one");
  ErrorInfo err{};
  BodySink* sink = download_sink_open(target.c_str(), &err);
  ASSERT_NE(sink, nullptr) << err.message;
  EXPECT_EQ(GetFileAttributesA(temp_name(target).c_str()) != INVALID_FILE_ATTRIBUTES, true);
  ASSERT_EQ(write_text(sink, "new\r\n", &err), mv_ok);
  // Lone line feeds would each become two bytes in text mode, so these 70000 bytes would grow to
  // 140000 on disk.
  ASSERT_EQ(write_text(sink, std::string(70000, '\n'), &err), mv_ok);
  // 5 bytes of "new\r\n" plus 70000 line feeds.
  EXPECT_EQ(sink->delivered, 70005u);
  ASSERT_EQ(sink_finish(sink, &err), mv_ok) << err.message;
  // Binary mode: no line-end translation.
  EXPECT_EQ(get(target), "new\r\n" + std::string(70000, '\n'));
  EXPECT_EQ(files(), std::vector<std::string>{"body.bin"});
  EXPECT_EQ(sink_finish(sink, &err), mv_ok);  // a second finish changes nothing
  sink_abort(sink);                           // nor does an abort after the commit
  sink_release(sink);
  EXPECT_EQ(files(), std::vector<std::string>{"body.bin"});
}

TEST_F(DownloadWin, AbortLeavesTheOldTargetAndNoTemporaryFile) {
  const std::string target = path("keep.txt");
  put(target, "old");
  ErrorInfo err{};
  BodySink* sink = download_sink_open(target.c_str(), &err);
  ASSERT_NE(sink, nullptr) << err.message;
  ASSERT_EQ(write_text(sink, "partial", &err), mv_ok);
  sink_abort(sink);
  // An aborted sink is still a live object: it refuses writes with an error, and it still has to
  // be released.
  EXPECT_EQ(write_text(sink, "more", &err), mv_io_error);
  EXPECT_STREQ(err.message, "download file is not open");
  sink_release(sink);
  EXPECT_EQ(get(target), "old");
  EXPECT_EQ(files(), std::vector<std::string>{"keep.txt"});
}

TEST_F(DownloadWin, ReleaseWithoutFinishRemovesTheTemporaryFile) {
  const std::string target = path("never.bin");
  ErrorInfo err{};
  BodySink* sink = download_sink_open(target.c_str(), &err);
  ASSERT_NE(sink, nullptr) << err.message;
  ASSERT_EQ(write_text(sink, "x", &err), mv_ok);
  // Release alone has to do the cleanup of an abort when the sink was never finished.
  sink_release(sink);
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadWin, EmptyBodyStillCreatesTheFile) {
  const std::string target = path("empty.bin");
  ErrorInfo err{};
  BodySink* sink = download_sink_open(target.c_str(), &err);
  ASSERT_NE(sink, nullptr) << err.message;
  ASSERT_EQ(sink_finish(sink, &err), mv_ok) << err.message;
  sink_release(sink);
  // Checked apart from the content, because get() returns the same empty string for a missing
  // file.
  EXPECT_EQ(GetFileAttributesA(target.c_str()) != INVALID_FILE_ATTRIBUTES, true);
  EXPECT_EQ(get(target), "");
}

TEST_F(DownloadWin, TakenTemporaryNamesMoveToTheNextSuffix) {
  const std::string target = path("busy.bin");
  // Occupies the first-choice name, so the open must fall back to the same name with ".1" added.
  put(temp_name(target), "left by a crash");
  ErrorInfo err{};
  BodySink* sink = download_sink_open(target.c_str(), &err);
  ASSERT_NE(sink, nullptr) << err.message;
  EXPECT_NE(GetFileAttributesA((temp_name(target) + ".1").c_str()), INVALID_FILE_ATTRIBUTES);
  sink_release(sink);
  EXPECT_EQ(get(temp_name(target)), "left by a crash");  // never someone else's to remove

  // The plain name is still taken, and suffixes 1 to 99 bring the total to 100 occupied names. The
  // release above removed ".1", which this loop creates again, and the next open has no name left
  // to try.
  for (unsigned i = 1; i <= 99; ++i) put(temp_name(target) + "." + std::to_string(i), "");
  EXPECT_EQ(download_sink_open(target.c_str(), &err), nullptr);
  EXPECT_EQ(err.code, mv_io_error);
  EXPECT_EQ(std::string(err.message), "cannot create a temporary file beside " + target);
}

TEST_F(DownloadWin, OpenFailuresNameTheirCause) {
  const std::string regular = path("plain.txt");
  put(regular, "");
  struct Case {
    const char* name;
    std::string target;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"empty path", "", mv_io_error, "empty download path"},
      {"below a regular file", regular + "\\x.bin", mv_io_error,
       "cannot create a temporary file beside " + regular + "\\x.bin"},
      {"missing folder", path("no\\such\\dir.bin"), mv_io_error,
       "cannot create a temporary file beside " + path("no\\such\\dir.bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorInfo err{};
    EXPECT_EQ(download_sink_open(c.target.c_str(), &err), nullptr);
    EXPECT_EQ(err.code, c.code);
    // A failed open carries no phase, unlike a failed finish, which is reported under Phase::read.
    EXPECT_EQ(err.phase, Phase::none);
    EXPECT_EQ(std::string(err.message), c.message);
  }
}

TEST_F(DownloadWin, FinishFailsWhenTheTargetCannotBeReplaced) {
  // A folder under the target name: MoveFileExA never replaces a directory.
  const std::string target = path("folder");
  ASSERT_TRUE(CreateDirectoryA(target.c_str(), nullptr));
  ErrorInfo err{};
  BodySink* sink = download_sink_open(target.c_str(), &err);
  ASSERT_NE(sink, nullptr) << err.message;
  ASSERT_EQ(write_text(sink, "body", &err), mv_ok);
  EXPECT_EQ(sink_finish(sink, &err), mv_io_error);
  EXPECT_EQ(err.phase, Phase::read);
  EXPECT_EQ(std::string(err.message), "could not move the download into place at " + target);
  // The failed finish is followed by the usual abort and release, after which only the folder may
  // remain and no temporary file.
  sink_abort(sink);
  sink_release(sink);
  EXPECT_EQ(files(), std::vector<std::string>{"folder"});
  // TearDown cannot delete a directory through DeleteFileA, so this one goes here, before the test
  // folder itself is removed.
  RemoveDirectoryA(target.c_str());
}

TEST_F(DownloadWin, SurvivesEveryAllocationFailure) {
  const std::string target = path("alloc.bin");
  test::for_each_allocation_failure([&] {
    ErrorInfo err{};
    BodySink* sink = download_sink_open(target.c_str(), &err);
    if (sink == nullptr) {
      // Running out of memory may only show up at the open. Once a sink exists, its writes and its
      // finish are expected to succeed, which is why the checks below accept nothing but mv_ok.
      EXPECT_EQ(err.code, mv_memory_error);
      return;
    }
    EXPECT_EQ(write_text(sink, "abc", &err), mv_ok);
    EXPECT_EQ(sink_finish(sink, &err), mv_ok) << err.message;
    sink_release(sink);
    EXPECT_EQ(get(target), "abc");
  });
  // The target name is the same in all rounds, so a temporary file left by a failed round would
  // appear here as a second entry.
  EXPECT_EQ(files(), std::vector<std::string>{"alloc.bin"});
}

}  // namespace
}  // namespace mv
