#include "engine/download.h"
#include "http/body_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "core/alloc.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

namespace fs = std::filesystem;

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The fixture works out the temporary name itself, as the target plus .mvdl and the process id, so
// a change to the sink's naming scheme must be made here too.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; an empty value would otherwise put the
    // directory at the root.
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/mvdl-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern must be writable and is copied to
    // dir_ only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    target_ = dir_ + "/out.bin";
    temp_ = target_ + ".mvdl" + std::to_string(static_cast<long>(getpid()));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }

  static void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Returns the permission bits without the file type, or 0 when the file cannot be examined.
  static mode_t mode_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // Comparing the whole directory as a set shows leftovers under unexpected names too, and does
  // not depend on listing order.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename().string());
    return out;
  }
  void clear_dir() const {
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  }
  static std::string base(const std::string& path) { return fs::path(path).filename().string(); }

  std::string dir_;
  std::string target_;
  std::string temp_;  // the first temporary name for target_
};

// A new file ends with 0666 less the umask bits: 022 gives 0644, 027 gives 0640 and 002 gives
// 0664. Until the commit it is 0600, so the mode has to be changed on the way.
TEST_F(Download, CommitGivesANewFileTheUsualMode) {
  const mode_t masks[] = {022, 027, 002};
  for (mode_t mask : masks) {
    SCOPED_TRACE(mask);
    test::LiveBlocks live;
    fs::remove(target_);
    // The umask belongs to the whole process. It stays in force across open and finish, then is
    // put back before the checks.
    mode_t old_mask = umask(mask);
    ErrorInfo err{};
    BodySink* sink = download_sink_open(target_.c_str(), &err);
    ASSERT_NE(sink, nullptr) << err.message;
    // Created beside the target before any byte arrives, and readable only by its owner.
    EXPECT_EQ(names(), (std::set<std::string>{base(temp_)}));
    EXPECT_EQ(mode_of(temp_), 0600u);
    EXPECT_EQ(sink_write(sink, bytes_of("hello "), 6, &err), mv_ok);
    EXPECT_EQ(sink_write(sink, bytes_of("world"), 5, &err), mv_ok);
    EXPECT_EQ(sink->delivered, 11u);
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_EQ(sink_finish(sink, &err), mv_ok) << err.message;
    umask(old_mask);
    EXPECT_EQ(read_file(target_), "hello world");
    EXPECT_EQ(mode_of(target_), 0666u & ~mask);
    EXPECT_EQ(names(), (std::set<std::string>{"out.bin"}));
    // Release after a commit frees the sink but must not treat the moved file as its temporary
    // one.
    sink_release(sink);
    EXPECT_EQ(read_file(target_), "hello world");
    EXPECT_TRUE(live.leak_free());
  }
}

TEST_F(Download, CommitReplacesAnExistingFileKeepingItsMode) {
  write_file(target_, "the old content, longer than the new");
  // 0640 differs from what a umask of 022 would give a new file, so the final check can tell a
  // kept mode from a fresh one.
  ASSERT_EQ(chmod(target_.c_str(), 0640), 0);
  ErrorInfo err{};
  BodySink* sink = download_sink_open(target_.c_str(), &err);
  ASSERT_NE(sink, nullptr) << err.message;
  EXPECT_EQ(sink_write(sink, bytes_of("new"), 3, &err), mv_ok);
  // Until finish, a reader of the target still sees the complete old file.
  EXPECT_EQ(read_file(target_), "the old content, longer than the new");
  EXPECT_EQ(sink_finish(sink, &err), mv_ok) << err.message;
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_EQ(mode_of(target_), 0640u);
  EXPECT_EQ(names(), (std::set<std::string>{"out.bin"}));
  sink_release(sink);
}

TEST_F(Download, EmptyBodyCreatesAnEmptyFile) {
  ErrorInfo err{};
  BodySink* sink = download_sink_open(target_.c_str(), &err);
  ASSERT_NE(sink, nullptr) << err.message;
  // No write is needed: the temporary file exists since open, so finish moves it as it is, with
  // zero bytes.
  EXPECT_EQ(sink_finish(sink, &err), mv_ok) << err.message;
  ASSERT_TRUE(fs::exists(target_));
  EXPECT_EQ(fs::file_size(target_), 0u);
  EXPECT_EQ(names(), (std::set<std::string>{"out.bin"}));
  sink_release(sink);
}

TEST_F(Download, AbortOrReleaseLeavesTheTargetAsItWas) {
  const struct {
    const char* name;
    bool existing;
    bool abort_first;
  } cases[] = {
      {"abort over an existing file", true, true},
      {"release over an existing file", true, false},
      {"abort with no file", false, true},
      {"release with no file", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LiveBlocks live;
    // Each row starts without a target; removing a file that is not there is no error.
    fs::remove(target_);
    if (c.existing) write_file(target_, "keep me");
    ErrorInfo err{};
    BodySink* sink = download_sink_open(target_.c_str(), &err);
    ASSERT_NE(sink, nullptr) << err.message;
    EXPECT_EQ(sink_write(sink, bytes_of("partial"), 7, &err), mv_ok);
    // Without the abort, release alone has to remove the temporary file, and the checks after it
    // are the same for both ways.
    if (c.abort_first) {
      sink_abort(sink);
      EXPECT_FALSE(fs::exists(temp_));
      // Aborted: nothing to commit and nothing to write to.
      EXPECT_EQ(sink_write(sink, bytes_of("x"), 1, &err), mv_io_error);
      EXPECT_STREQ(err.message, "download file is not open");
      EXPECT_EQ(err.phase, Phase::read);
      EXPECT_EQ(sink_finish(sink, &err), mv_ok);
    }
    sink_release(sink);
    if (c.existing) {
      EXPECT_EQ(read_file(target_), "keep me");
      EXPECT_EQ(names(), (std::set<std::string>{"out.bin"}));
    } else {
      EXPECT_TRUE(names().empty());
    }
    EXPECT_TRUE(live.leak_free());
  }
}

TEST_F(Download, SecondFinishChangesNothing) {
  ErrorInfo err{};
  BodySink* sink = download_sink_open(target_.c_str(), &err);
  ASSERT_NE(sink, nullptr) << err.message;
  EXPECT_EQ(sink_write(sink, bytes_of("body"), 4, &err), mv_ok);
  EXPECT_EQ(sink_finish(sink, &err), mv_ok);
  // The first finish has already moved the file, so the second finds nothing to do and reports
  // success, while a late write is refused.
  EXPECT_EQ(sink_finish(sink, &err), mv_ok);
  EXPECT_EQ(sink_write(sink, bytes_of("late"), 4, &err), mv_io_error);
  EXPECT_STREQ(err.message, "download file is not open");
  // Committed: abort and release leave the moved file alone.
  sink_abort(sink);
  sink_release(sink);
  EXPECT_EQ(read_file(target_), "body");
  EXPECT_EQ(names(), (std::set<std::string>{"out.bin"}));
}

TEST_F(Download, TakenTemporaryNamesAreSkipped) {
  const struct {
    const char* name;
    unsigned taken;  // the plain name and then .1, .2, ... already exist
    const char* used;
  } cases[] = {{"a leftover from a crash", 1, ".1"}, {"all but the last", 99, ".99"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(temp_, "leftover");
    // The plain name counts as the first taken one, so the loop stops below taken: for 99 it
    // creates .1 to .98, which leaves .99 as the only free name.
    for (unsigned i = 1; i < c.taken; ++i) write_file(temp_ + "." + std::to_string(i), "leftover");
    ErrorInfo err{};
    BodySink* sink = download_sink_open(target_.c_str(), &err);
    ASSERT_NE(sink, nullptr) << err.message;
    EXPECT_TRUE(fs::exists(temp_ + c.used));
    EXPECT_EQ(mode_of(temp_ + c.used), 0600u);
    EXPECT_EQ(sink_write(sink, bytes_of("fresh"), 5, &err), mv_ok);
    EXPECT_EQ(sink_finish(sink, &err), mv_ok) << err.message;
    sink_release(sink);
    EXPECT_EQ(read_file(target_), "fresh");
    EXPECT_FALSE(fs::exists(temp_ + c.used));
    EXPECT_EQ(read_file(temp_), "leftover");  // someone else's file stays
    // The taken files are still there and out.bin has joined them: 2 names in the first row, 100
    // in the second.
    EXPECT_EQ(names().size(), c.taken + 1);
    // Leftovers of this row would otherwise occupy names that the next row expects to choose.
    clear_dir();
  }
}

TEST_F(Download, OpenFailures) {
  write_file(temp_, "taken");
  // Together with the plain name this fills all 100 candidates, so the search has to give up.
  for (unsigned i = 1; i <= 99; ++i) write_file(temp_ + "." + std::to_string(i), "taken");
  write_file(dir_ + "/plain", "a regular file, not a directory");
  const std::string all_taken = target_;
  const std::string below_file = dir_ + "/plain/out.bin";  // ENOTDIR, even for root
  const std::string no_dir = dir_ + "/missing/out.bin";
  const struct {
    const char* name;
    const char* path;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"null path", nullptr, mv_io_error, "empty download path"},
      {"empty path", "", mv_io_error, "empty download path"},
      {"all 100 names taken", all_taken.c_str(), mv_io_error, "cannot create a temporary file beside " + all_taken},
      {"below a regular file", below_file.c_str(), mv_io_error, "cannot create a temporary file beside " + below_file},
      {"missing directory", no_dir.c_str(), mv_io_error, "cannot create a temporary file beside " + no_dir},
  };
  // Taken after the setup, so any file a failed open leaves behind shows up as a difference.
  const std::set<std::string> before = names();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LiveBlocks live;
    ErrorInfo err{};
    EXPECT_EQ(download_sink_open(c.path, &err), nullptr);
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.phase, Phase::none);
    EXPECT_EQ(err.message, c.message);
    EXPECT_EQ(names(), before);
    EXPECT_TRUE(live.leak_free());
  }
  EXPECT_EQ(download_sink_open("", nullptr), nullptr);
}

TEST_F(Download, FailedMoveLeavesTheTargetForAbortToCleanUp) {
  // A directory cannot be replaced by a file.
  ASSERT_TRUE(fs::create_directory(target_));
  // The directory is given content so that it cannot be replaced even as an empty one.
  write_file(target_ + "/inside", "x");
  ErrorInfo err{};
  BodySink* sink = download_sink_open(target_.c_str(), &err);
  ASSERT_NE(sink, nullptr) << err.message;
  EXPECT_EQ(sink_write(sink, bytes_of("body"), 4, &err), mv_ok);
  EXPECT_EQ(sink_finish(sink, &err), mv_io_error);
  EXPECT_EQ(std::string(err.message), "could not move the download into place at " + target_);
  EXPECT_EQ(err.phase, Phase::read);
  // A failed move does not clean up by itself; the temporary file waits for the abort.
  EXPECT_TRUE(fs::exists(temp_));
  sink_abort(sink);
  sink_release(sink);
  EXPECT_EQ(names(), (std::set<std::string>{"out.bin"}));
  EXPECT_TRUE(fs::is_directory(target_));
}

TEST_F(Download, RelativePathCommitsInTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  // The working directory is shared by the process and must stay changed until finish has moved
  // the file, since both names are relative to it.
  fs::current_path(dir_);
  ErrorInfo err{};
  BodySink* sink = download_sink_open("relative.bin", &err);
  ASSERT_NE(sink, nullptr) << err.message;
  EXPECT_EQ(sink_write(sink, bytes_of("here"), 4, &err), mv_ok);
  EXPECT_EQ(sink_finish(sink, &err), mv_ok) << err.message;
  sink_release(sink);
  fs::current_path(previous);
  EXPECT_EQ(read_file(dir_ + "/relative.bin"), "here");
  EXPECT_EQ(names(), (std::set<std::string>{"relative.bin"}));
}

TEST_F(Download, MemoryFailuresLeaveNoFilesAndNoBlocks) {
  write_file(target_, "old");
  test::for_each_allocation_failure([&] {
    ErrorInfo err{};
    BodySink* sink = download_sink_open(target_.c_str(), &err);
    // Failure is accepted only at open. Once that succeeds, write and finish must succeed as well,
    // so the sink has to obtain the memory it needs up front.
    if (sink == nullptr) {
      EXPECT_EQ(err.code, mv_memory_error);
      EXPECT_STREQ(err.message, "out of memory");
      EXPECT_EQ(read_file(target_), "old");
    } else {
      EXPECT_EQ(sink_write(sink, bytes_of("new"), 3, &err), mv_ok);
      EXPECT_EQ(sink_finish(sink, &err), mv_ok) << err.message;
      sink_release(sink);
      EXPECT_EQ(read_file(target_), "new");
      // Puts the old content back so the next round starts from the same state.
      write_file(target_, "old");
    }
    EXPECT_EQ(names(), (std::set<std::string>{"out.bin"}));
  });
}

}  // namespace
}  // namespace mv
