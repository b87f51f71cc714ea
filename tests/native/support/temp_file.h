// A file in the temporary directory with given contents, removed when the owner goes.
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/socket_shim.h"

namespace mv::test {

struct TempFile {
  std::string path;
  explicit TempFile(const std::string& contents) {
    path = make_temp_file("mvparts-test-");
    if (!path.empty()) write(contents);
  }
  ~TempFile() {
    if (!path.empty()) std::remove(path.c_str());
  }
  void write(const std::string& contents) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
  }
};

}  // namespace mv::test
