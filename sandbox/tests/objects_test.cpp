#include "sandbox/objects.h"

#include <gtest/gtest.h>

namespace vimzo::sandbox {
namespace {

TEST(ObjectsTest, PathsStayInsideTheRoot) {
  const std::filesystem::path root = "/srv/objects";
  EXPECT_EQ(ObjectFile(root, "a"), root / "a");
  EXPECT_EQ(ObjectFile(root, "a/b/c.bin"), root / "a" / "b" / "c.bin");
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
      {"items=0-1", 100, Kind::kUnsatisfiable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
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

}  // namespace
}  // namespace vimzo::sandbox
