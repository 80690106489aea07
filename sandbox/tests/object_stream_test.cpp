// Uploads and reads of objects through ObjectUpload and ObjectReader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sandbox/objects.h"
#include "tests/lib/store/temp_dir.h"

namespace vimzo::sandbox {
namespace {

namespace fs = std::filesystem;

class ObjectStreamTest : public ::testing::Test {
 protected:
  std::string Stored(const std::string& object_path) {
    std::ifstream in(root_.data() / object_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool IncomingEmpty() { return fs::is_empty(root_.incoming()); }

  void Put(const std::string& object_path, const std::string& bytes) {
    ObjectUpload upload(root_, object_path);
    ASSERT_TRUE(upload.Write(bytes));
    ASSERT_EQ(upload.Commit(), ObjectOutcome::kOk);
  }

  ObjectRoot root_{""};
};

TEST_F(ObjectStreamTest, AnUploadShowsOnlyWhenCommittedAndADroppedOneLeavesNothing) {
  Put("c/1.bin", "old");
  {
    ObjectUpload upload(root_, "c/1.bin");
    ASSERT_EQ(upload.outcome(), ObjectOutcome::kOk);
    ASSERT_TRUE(upload.Write("new "));
    ASSERT_TRUE(upload.Write("bytes"));
    EXPECT_EQ(Stored("c/1.bin"), "old");
    EXPECT_FALSE(IncomingEmpty());
    EXPECT_EQ(upload.Commit(), ObjectOutcome::kOk);
  }
  EXPECT_EQ(Stored("c/1.bin"), "new bytes");
  {
    ObjectUpload dropped(root_, "c/1.bin");
    ASSERT_TRUE(dropped.Write("half"));
  }
  EXPECT_EQ(Stored("c/1.bin"), "new bytes");
  EXPECT_TRUE(IncomingEmpty());
  Put("empty", "");
  EXPECT_TRUE(fs::is_regular_file(root_.data() / "empty"));
}

TEST_F(ObjectStreamTest, PathsThatLeaveOrClashAreRefusedBeforeAByteIsWritten) {
  Put("c/1.bin", "x");
  const struct {
    const char* path;
    ObjectOutcome outcome;
  } cases[] = {
      {"../x", ObjectOutcome::kBadPath},
      {"c//1.bin", ObjectOutcome::kBadPath},
      {"", ObjectOutcome::kBadPath},
      {"c", ObjectOutcome::kClash},          // a directory where the object would go
      {"c/1.bin/d", ObjectOutcome::kClash},  // a file where a directory must be
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ObjectUpload upload(root_, c.path);
    EXPECT_EQ(upload.outcome(), c.outcome);
    EXPECT_FALSE(upload.Write("y"));
    EXPECT_EQ(upload.Commit(), c.outcome);
  }
  EXPECT_TRUE(IncomingEmpty());
  EXPECT_EQ(Stored("c/1.bin"), "x");
}

TEST_F(ObjectStreamTest, StorageThatFailsIsTheServersFailureAndKeepsTheOldObject) {
  Put("o", "kept");
  {
    // A file size limit fails writes the way a full disk does.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ObjectUpload upload(root_, "o");
    ASSERT_EQ(upload.outcome(), ObjectOutcome::kOk);
    const bool written = upload.Write(std::string(8192, 'z'));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(written);
    EXPECT_EQ(upload.outcome(), ObjectOutcome::kStorageFailed);
    EXPECT_EQ(upload.Commit(), ObjectOutcome::kStorageFailed);
  }
  EXPECT_TRUE(IncomingEmpty());
  EXPECT_EQ(Stored("o"), "kept");

  // No place for the upload's file at all.
  fs::remove_all(root_.incoming());
  std::ofstream(root_.incoming()) << "in the way";
  ObjectUpload upload(root_, "p");
  EXPECT_EQ(upload.outcome(), ObjectOutcome::kStorageFailed);
}

TEST_F(ObjectStreamTest, AReaderKeepsTheBytesItOpenedWhileAnUploadReplacesThem) {
  Put("r", "0123456789");
  ObjectReader reader(root_, "r");
  ASSERT_EQ(reader.outcome(), ObjectOutcome::kOk);
  EXPECT_EQ(reader.size(), 10u);
  Put("r", "replaced");
  char buffer[16];
  const struct {
    std::uint64_t offset;
    std::size_t size;
    std::string bytes;
  } reads[] = {{0, 4, "0123"}, {7, 16, "789"}, {10, 4, ""}, {99, 4, ""}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.offset);
    const std::size_t got = reader.Read(r.offset, buffer, r.size);
    EXPECT_EQ(std::string(buffer, got), r.bytes);
  }
  for (const char* missing : {"none", "a/../r", ""}) {
    SCOPED_TRACE(missing);
    ObjectReader absent(root_, missing);
    EXPECT_NE(absent.outcome(), ObjectOutcome::kOk);
    EXPECT_EQ(absent.Read(0, buffer, sizeof buffer), 0u);
  }
  fs::create_directories(root_.data() / "dir");
  EXPECT_EQ(ObjectReader(root_, "dir").outcome(), ObjectOutcome::kNotFound);
  EXPECT_EQ(ObjectReader(root_, "..").outcome(), ObjectOutcome::kBadPath);
}

class ObjectQuotaTest : public store::TempDirTest {
 protected:
  static ObjectOutcome Upload(ObjectRoot& root, const std::string& object_path, std::size_t size) {
    ObjectUpload upload(root, object_path, size);
    if (upload.outcome() != ObjectOutcome::kOk) return upload.outcome();
    upload.Write(std::string(size, 'x'));
    return upload.Commit();
  }
};

TEST_F(ObjectQuotaTest, UploadsClaimTheirBytesBeforeWritingThemAndStayWithinTheQuotaTogether) {
  ObjectRoot root(At("sandbox.db"), 100);
  {
    // A declared length is claimed whole at once: two that fit alone do not
    // fit together, and the second makes nothing.
    ObjectUpload first(root, "first", 60);
    ASSERT_EQ(first.outcome(), ObjectOutcome::kOk);
    ObjectUpload second(root, "second/object", 60);
    EXPECT_EQ(second.outcome(), ObjectOutcome::kFull);
    EXPECT_FALSE(fs::exists(root.data() / "second"));
    ASSERT_TRUE(first.Write(std::string(60, 'f')));
    ASSERT_EQ(first.Commit(), ObjectOutcome::kOk);
  }
  {
    // A body of unknown length is claimed as it comes.
    ObjectUpload chunked(root, "chunked");
    EXPECT_TRUE(chunked.Write(std::string(40, 'c')));
    EXPECT_FALSE(chunked.Write("c"));
    EXPECT_EQ(chunked.Commit(), ObjectOutcome::kFull);
  }
  EXPECT_FALSE(fs::exists(root.data() / "chunked"));
  EXPECT_EQ(root.stored(), 60u);
  // What an upload replaces is counted off: one that shrinks is taken, and
  // a dropped upload gives its claim back.
  EXPECT_EQ(Upload(root, "first", 10), ObjectOutcome::kOk);
  { ObjectUpload dropped(root, "dropped", 90); }
  EXPECT_EQ(Upload(root, "second", 90), ObjectOutcome::kOk);
  EXPECT_EQ(root.stored(), 100u);
  EXPECT_EQ(Upload(root, "more", 1), ObjectOutcome::kFull);

  // The object a replacement counted on shrank meanwhile, and another
  // upload claimed the room: the replacement no longer fits.
  ObjectUpload replacement(root, "first", 10);
  ASSERT_TRUE(replacement.Write(std::string(10, 'r')));
  EXPECT_EQ(Upload(root, "first", 0), ObjectOutcome::kOk);
  ObjectUpload other(root, "other", 10);
  ASSERT_EQ(other.outcome(), ObjectOutcome::kOk);
  EXPECT_EQ(replacement.Commit(), ObjectOutcome::kFull);
  EXPECT_EQ(root.stored(), 90u);

  // Counted again when a root is set up on the directory.
  EXPECT_EQ(ObjectRoot(At("sandbox.db"), 100).stored(), 90u);
}

}  // namespace
}  // namespace vimzo::sandbox
