/*
 * Exercises the object helpers one at a time. ObjectFile joins an object path onto a root or
 * refuses it, and ParseRange reduces a Range header and an object size to a whole, part or
 * unsatisfiable request. ObjectRoot, given an empty name, owns a private scratch directory; set up
 * on a database path, it clears leftover uploads. The leftover tests fill an incoming directory
 * with lookalikes and expect only plain files whose names start with the lowercase prefix to go,
 * with nothing reached through a link touched.
 */
#include "sandbox/objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/lib/store/temp_dir.h"

namespace vimzo::sandbox {
namespace {

TEST(ObjectsTest, PathsStayInsideTheRoot) {
  const std::filesystem::path root = "/srv/objects";
  EXPECT_EQ(ObjectFile(root, "a"), root / "a");
  EXPECT_EQ(ObjectFile(root, "a/b/c.bin"), root / "a" / "b" / "c.bin");
  // Dots inside a component are ordinary characters. What ObjectFile refuses is whole "." or ".."
  // components, empty components, a leading or trailing slash, a NUL byte or an overlong name.
  EXPECT_EQ(ObjectFile(root, "..a/b.."), root / "..a" / "b..");
  for (const std::string& bad : std::vector<std::string>{
           "", "/etc/passwd", "..", "a/../../b", "a/./b", "./a", "a//b", "a/",
           std::string("a\0b", 3), std::string(256, 'n'), std::string(1100, 'a')}) {
    EXPECT_FALSE(ObjectFile(root, bad)) << bad;
  }
}

TEST(ObjectsTest, RangesAreReadAsOneByteRangeOfTheObject) {
  using Kind = RangeRequest::Kind;
  const struct {
    const char* header;
    std::uint64_t size;
    Kind kind;
    // first and last default to zero and are compared only for kPart, so the other cases leave
    // them out.
    std::uint64_t first = 0, last = 0;
  } cases[] = {
      {"", 100, Kind::kWhole},
      {"bytes=0-99", 100, Kind::kPart, 0, 99},
      {"bytes=10-19", 100, Kind::kPart, 10, 19},
      {"bytes=5-5", 100, Kind::kPart, 5, 5},
      {"bytes=90-500", 100, Kind::kPart, 90, 99},
      {"bytes=90-", 100, Kind::kPart, 90, 99},
      {"bytes=-10", 100, Kind::kPart, 90, 99},
      {"bytes=-500", 100, Kind::kPart, 0, 99},
      {"bytes=100-", 100, Kind::kUnsatisfiable},
      {"bytes=100-200", 100, Kind::kUnsatisfiable},
      {"bytes=0-0", 0, Kind::kUnsatisfiable},
      {"bytes=-0", 100, Kind::kUnsatisfiable},
      {"bytes=20-10", 100, Kind::kUnsatisfiable},
      {"bytes=1-2,4-5", 100, Kind::kUnsatisfiable},
      {"bytes=a-b", 100, Kind::kUnsatisfiable},
      {"bytes=99999999999999999999-", 100, Kind::kUnsatisfiable},
      // Ends and suffixes too big to hold reach past any object: clamped.
      {"bytes=0-99999999999999999999999", 100, Kind::kPart, 0, 99},
      {"bytes=-99999999999999999999999", 100, Kind::kPart, 0, 99},
      {"items=0-1", 100, Kind::kUnsatisfiable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Worked cases for a 100-byte object. An end past the object is clamped, so 90-500 becomes
    // 90..99, and a suffix of -10 means the last ten bytes, also 90..99. A start at or past the
    // size, a zero suffix, a reversed range, several ranges or another unit is unsatisfiable.
    const RangeRequest r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Kind::kPart) {
      EXPECT_EQ(r.range.first, c.first);
      EXPECT_EQ(r.range.last, c.last);
    }
  }
}

TEST(ObjectsTest, AnInMemoryServersObjectDirectoryIsPrivateAndRemoved) {
  std::filesystem::path path;
  {
    // An empty database name gives a root whose directory exists only while the object lives. It
    // carries no group or other permission bits, and the nested directories made below show that
    // its removal is recursive.
    ObjectRoot root("");
    path = root.path();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    const auto perms = std::filesystem::status(path).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    std::filesystem::create_directories(path / "a" / "b");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

class LeftoverUploadsTest : public store::TempDirTest {};

TEST_F(LeftoverUploadsTest, SettingUpTheRootRemovesOnlyItsOwnPartialUploads) {
  namespace fs = std::filesystem;
  const fs::path objects = At("sandbox.db.objects");
  const fs::path incoming = objects / "incoming";
  fs::create_directories(incoming);
  fs::create_directories(objects / "data");
  fs::create_directories(At("outside"));
  WriteText(At("outside/upload-victim"), "outside");
  WriteText((objects / "data" / "upload-object").string(), "an object");
  enum Kind { kFile, kEmptyFile, kFolder, kLinkToFile, kLinkToFolder, kFifo };
  const struct {
    const char* name;
    Kind kind;
    bool removed;
  } entries[] = {
      {"upload-Ab12Cd", kFile, true},      {"upload-", kEmptyFile, true},
      {"upload-empty", kEmptyFile, true},  {"notes.txt", kFile, false},
      {"Upload-Ab12Cd", kFile, false},     {"upload-folder", kFolder, false},
      {"upload-link", kLinkToFile, false}, {"upload-folder-link", kLinkToFolder, false},
      {"upload-fifo", kFifo, false},
  };
  for (const auto& e : entries) {
    const fs::path path = incoming / e.name;
    switch (e.kind) {
      case kFile:
        WriteText(path.string(), "half an upload");
        break;
      case kEmptyFile:
        WriteText(path.string(), "");
        break;
      case kFolder:
        fs::create_directory(path);
        WriteText((path / "upload-inner").string(), "nested");
        break;
      case kLinkToFile:
        fs::create_symlink(At("outside/upload-victim"), path);
        break;
      case kLinkToFolder:
        fs::create_directory_symlink(At("outside"), path);
        break;
      case kFifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    }
  }

  { ObjectRoot root(At("sandbox.db")); }

  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // symlink_status looks at the entry itself, so a link counts as present even when its target
    // lies outside. With EXPECT_NE, a removed entry must be absent and a kept one present.
    EXPECT_NE(fs::exists(fs::symlink_status(incoming / e.name)), e.removed);
  }
  // Nothing below a kept folder, behind a link or in the data directory is removed, although those
  // names carry the prefix too.
  EXPECT_TRUE(fs::exists(incoming / "upload-folder" / "upload-inner"));
  EXPECT_EQ(ReadText(At("outside/upload-victim")), "outside");
  EXPECT_EQ(ReadText((objects / "data" / "upload-object").string()), "an object");
}

TEST_F(LeftoverUploadsTest, AnIncomingFolderThatIsALinkIsNotEntered) {
  namespace fs = std::filesystem;
  fs::create_directories(At("sandbox.db.objects"));
  fs::create_directories(At("elsewhere"));
  WriteText(At("elsewhere/upload-Ab12Cd"), "someone else's");
  fs::create_directory_symlink(At("elsewhere"), At("sandbox.db.objects/incoming"));
  // With incoming a link to a directory, nothing is removed through it, either by the direct call
  // or by setting up the root. A directory that does not exist also gives zero removals.
  EXPECT_EQ(RemovePartialUploads(At("sandbox.db.objects/incoming")), 0u);
  { ObjectRoot root(At("sandbox.db")); }
  EXPECT_EQ(ReadText(At("elsewhere/upload-Ab12Cd")), "someone else's");
  EXPECT_EQ(RemovePartialUploads(At("missing")), 0u);
}

}  // namespace
}  // namespace vimzo::sandbox
