// A fresh directory under $TMPDIR (or /tmp) for one test, removed with
// everything in it afterwards.
#ifndef VIMZO_TESTS_LIB_STORE_TEMP_DIR_H_
#define VIMZO_TESTS_LIB_STORE_TEMP_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vimzo::store {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/store-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Canonical, so expectations can be written against it.
    dir_ = std::filesystem::canonical(pattern).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string At(const std::string& relative) const { return dir_ + "/" + relative; }

  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

}  // namespace vimzo::store

#endif  // VIMZO_TESTS_LIB_STORE_TEMP_DIR_H_
