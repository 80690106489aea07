#include "lib/store/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/store/file_error.h"
#include "tests/lib/store/temp_dir.h"

namespace vimzo::store {
namespace {

using FileIoTest = TempDirTest;

Bytes Pattern(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return data;
}

// Runs `operation`, which must fail with `error_number` about `path`.
void ExpectFileError(const std::function<void()>& operation, int error_number,
                     const std::string& path) {
  try {
    operation();
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), error_number) << e.what();
    EXPECT_EQ(e.path(), path);
  }
}

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileIoTest, ExistsSeesEveryKindOfEntry) {
  WriteText(At("file"), "x");
  std::filesystem::create_directory(At("dir"));
  std::filesystem::create_symlink(At("nowhere"), At("dangling"));
  EXPECT_TRUE(Exists(At("file")));
  EXPECT_TRUE(Exists(At("dir")));
  EXPECT_TRUE(Exists(At("dangling")));
  EXPECT_FALSE(Exists(At("missing")));
  EXPECT_FALSE(Exists(At("file/child")));
}

TEST_F(FileIoTest, MakeDirectoriesCreatesParentsAndAcceptsExisting) {
  MakeDirectories(At("a/b/c"));
  MakeDirectories(At("a/b/c"));
  MakeDirectories(At("a/b/c/"));
  MakeDirectories(At("a/x/../y"));
  EXPECT_TRUE(std::filesystem::is_directory(At("a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(At("a/y")));
}

TEST_F(FileIoTest, MakeDirectoriesNamesWhatStandsInTheWay) {
  WriteText(At("file"), "x");
  ExpectFileError([&] { MakeDirectories(At("file")); }, EEXIST, At("file"));
  ExpectFileError([&] { MakeDirectories(At("file/sub/dir")); }, ENOTDIR, At("file/sub/dir"));
  EXPECT_EQ(ReadText(At("file")), "x");
}

TEST_F(FileIoTest, WriteThenReadGivesTheBytesBack) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4096}, (std::size_t{1} << 20) + 3}) {
    SCOPED_TRACE(size);
    Bytes data = Pattern(size);
    std::string path = At("n/e/s/t/" + std::to_string(size));
    WriteFileAtomic(path, data);
    EXPECT_EQ(ReadWholeFile(path), data);
    EXPECT_EQ(Entries(At("n/e/s/t")).size(), 1u) << "a temporary file was left behind";
    RemoveFile(path);
  }
}

TEST_F(FileIoTest, OverwriteReplacesContentAndKeepsPermissions) {
  std::string path = At("blob");
  WriteFileAtomic(path, Pattern(1000));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  WriteFileAtomic(path, AsBytes("short"));
  EXPECT_EQ(ReadText(path), "short");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"blob"});
}

TEST_F(FileIoTest, DirectoryAtTargetIsRefusedAndLeftAlone) {
  std::filesystem::create_directories(At("d/inner"));
  ExpectFileError([&] { WriteFileAtomic(At("d"), AsBytes("x")); }, EISDIR, At("d"));
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"d"});
  EXPECT_EQ(Entries(At("d")), std::vector<std::string>{"inner"});
}

TEST_F(FileIoTest, FileStandingAsParentIsRefused) {
  WriteText(At("f"), "keep");
  ExpectFileError([&] { WriteFileAtomic(At("f/blob"), AsBytes("x")); }, ENOTDIR, At("f/blob"));
  EXPECT_EQ(ReadText(At("f")), "keep");
}

TEST_F(FileIoTest, LinkAtTargetIsReplacedNotFollowed) {
  WriteText(At("elsewhere"), "untouched");
  std::filesystem::create_symlink(At("elsewhere"), At("link"));
  WriteFileAtomic(At("link"), AsBytes("new"));
  EXPECT_FALSE(std::filesystem::is_symlink(At("link")));
  EXPECT_EQ(ReadText(At("link")), "new");
  EXPECT_EQ(ReadText(At("elsewhere")), "untouched");
}

// A write that fails halfway (here: the file-size limit hit after 4 KiB)
// leaves the older blob whole and no temporary file behind.
TEST_F(FileIoTest, FailedWriteLeavesOldContentWhole) {
  std::string path = At("blob");
  Bytes old_data = Pattern(1000);
  WriteFileAtomic(path, old_data);

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  ExpectFileError([&] { WriteFileAtomic(path, Pattern(64 * 1024)); }, EFBIG, path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);

  EXPECT_EQ(ReadWholeFile(path), old_data);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"blob"});
}

TEST_F(FileIoTest, ReadFailuresNameThePath) {
  std::filesystem::create_directory(At("dir"));
  ExpectFileError([&] { ReadWholeFile(At("missing")); }, ENOENT, At("missing"));
  ExpectFileError([&] { ReadWholeFile(At("dir")); }, EISDIR, At("dir"));
}

TEST_F(FileIoTest, ReaderPicksUpBytesAppendedAfterOpen) {
  std::string path = At("growing");
  WriteText(path, "head");
  FileReader reader(path);
  ASSERT_EQ(reader.size(), 4u);
  { std::ofstream(path, std::ios::binary | std::ios::app) << "-tail"; }
  Bytes head(reader.size());
  EXPECT_EQ(reader.ReadInto(head), 4u);
  EXPECT_EQ(AsChars(head), "head");
  Bytes rest = reader.ReadRest();
  EXPECT_EQ(AsChars(rest), "-tail");
  EXPECT_EQ(AsChars(ReadWholeFile(path)), "head-tail");
}

TEST_F(FileIoTest, RemoveFileRemovesFilesAndLinksOnly) {
  WriteText(At("file"), "x");
  WriteText(At("target"), "stays");
  std::filesystem::create_symlink(At("target"), At("link"));
  std::filesystem::create_directory(At("empty-dir"));

  EXPECT_TRUE(RemoveFile(At("file")));
  EXPECT_FALSE(Exists(At("file")));
  EXPECT_FALSE(RemoveFile(At("file")));
  EXPECT_TRUE(RemoveFile(At("link")));
  EXPECT_EQ(ReadText(At("target")), "stays");
  ExpectFileError([&] { RemoveFile(At("empty-dir")); }, EISDIR, At("empty-dir"));
  EXPECT_TRUE(std::filesystem::is_directory(At("empty-dir")));
}

}  // namespace
}  // namespace vimzo::store
