#include "lib/store/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/store/file_error.h"
#include "tests/lib/store/temp_dir.h"

namespace vimzo::store {
namespace {

// The hex SHA-384 digest of "abc" (FIPS 180-2, appendix D.1).
constexpr std::string_view kDigest =
    "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
    "8086072ba1e7cc2358baeca134c825a7";

struct CutCase {
  const char* name;
  std::int64_t piece_length;
  std::int64_t depth;
  std::vector<std::size_t> lengths;
};

std::vector<std::size_t> Repeat(std::size_t n, std::size_t value) {
  return std::vector<std::size_t>(n, value);
}
std::vector<std::size_t> Then(std::vector<std::size_t> head, std::size_t last) {
  head.push_back(last);
  return head;
}

class CutIntoPiecesTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutIntoPiecesTest, CutsConsecutivePiecesFromTheStart) {
  const CutCase& c = GetParam();
  std::vector<std::string_view> pieces = CutIntoPieces(kDigest, c.piece_length, c.depth);
  std::vector<std::size_t> lengths;
  std::string joined;
  for (std::string_view piece : pieces) {
    lengths.push_back(piece.size());
    joined.append(piece);
  }
  EXPECT_EQ(lengths, c.lengths);
  EXPECT_EQ(joined, kDigest.substr(0, joined.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutIntoPiecesTest,
    ::testing::Values(CutCase{"default_spells_whole_digest", 8, 12, Repeat(12, 8)},
                      CutCase{"one_level", 8, 1, {8}},
                      CutCase{"depth_beyond_pieces_keeps_all", 8, 100, Repeat(12, 8)},
                      CutCase{"huge_depth", 8, INT64_MAX, Repeat(12, 8)},
                      CutCase{"zero_depth", 8, 0, {}},
                      CutCase{"negative_depth_drops_from_end", 8, -1, Repeat(11, 8)},
                      CutCase{"negative_depth_drops_all", 8, -12, {}},
                      CutCase{"negative_depth_beyond_pieces", 8, INT64_MIN, {}},
                      CutCase{"seven_leaves_remainder", 7, 100, Then(Repeat(13, 7), 5)},
                      CutCase{"ten_leaves_remainder", 10, 12, Then(Repeat(9, 10), 6)},
                      CutCase{"remainder_dropped_by_negative_depth", 10, -1, Repeat(9, 10)},
                      CutCase{"length_equal_to_text", 96, 12, {96}},
                      CutCase{"length_beyond_text", 500, 12, {96}},
                      CutCase{"huge_length", INT64_MAX, 12, {96}},
                      CutCase{"zero_length_yields_nothing", 0, 12, {}},
                      CutCase{"negative_length_yields_nothing", -8, 12, {}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST(CutIntoPieces, EmptyTextHasNoPieces) { EXPECT_TRUE(CutIntoPieces("", 8, 12).empty()); }

TEST(JoinComponents, SeparatesWithSlashes) {
  EXPECT_EQ(JoinComponents({}), "");
  EXPECT_EQ(JoinComponents({"cb00753f"}), "cb00753f");
  EXPECT_EQ(JoinComponents({"a", "b", "c"}), "a/b/c");
}

TEST(JoinPath, JoinsAsTheHostDoes) {
  struct {
    const char* base;
    const char* relative;
    const char* joined;
  } cases[] = {
      {"root", "a/b", "root/a/b"}, {"root/", "a", "root/a"}, {"/", "a", "/a"},
      {"root", "", "root"},        {"", "a", "a"},           {"root", "/abs", "/abs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.base, c.relative), c.joined) << c.base << " + " << c.relative;
  }
}

TEST(ParentDirectory, NamesTheHoldingDirectory) {
  struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"a", "."}, {"a/b", "a"},  {"/a/b", "/a"}, {"/a", "/"},
      {"/", "/"}, {"a/b/", "a"}, {"a//b", "a"},  {"/a/b/c", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParentDirectory(c.path), c.parent) << c.path;
}

// A root with a directory, a file and links pointing in and out of it.
class ResolveUnderRootTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = At("root");
    outside_ = At("outside");
    std::filesystem::create_directories(root_ + "/d");
    std::filesystem::create_directories(outside_);
    WriteText(root_ + "/d/f", "inside");
    WriteText(outside_ + "/secret", "outside");
    std::filesystem::create_symlink(root_ + "/d/f", root_ + "/in");
    std::filesystem::create_symlink(outside_ + "/secret", root_ + "/out");
    std::filesystem::create_symlink(outside_, root_ + "/outdir");
    std::filesystem::create_symlink(outside_ + "/missing", root_ + "/dangling");
    std::filesystem::create_symlink("loop", root_ + "/loop");
    std::filesystem::create_symlink(root_, At("root-link"));
  }

  std::string root_;
  std::string outside_;
};

TEST_F(ResolveUnderRootTest, KeepsCallerPathsInsideTheRoot) {
  struct {
    const char* relative;
    FinalLink final_link;
    Containment containment;
    const char* resolved;  // relative to the root; for kInside only
  } cases[] = {
      {"d/f", FinalLink::kFollow, Containment::kInside, "/d/f"},
      {"new/dir/file", FinalLink::kFollow, Containment::kInside, "/new/dir/file"},
      {"", FinalLink::kFollow, Containment::kInside, ""},
      {".", FinalLink::kKeep, Containment::kInside, ""},
      {"d/./f", FinalLink::kFollow, Containment::kInside, "/d/f"},
      {"missing/../x", FinalLink::kFollow, Containment::kInside, "/x"},
      // Missing tails of every length below an existing prefix.
      {"d/m1/m2/m3/m4/m5/m6/m7/m8/m9/x", FinalLink::kFollow, Containment::kInside,
       "/d/m1/m2/m3/m4/m5/m6/m7/m8/m9/x"},
      {"d/m1/m2/../../f/../g", FinalLink::kKeep, Containment::kInside, "/d/g"},
      {"d/f/x", FinalLink::kFollow, Containment::kInside, "/d/f/x"},
      {"/etc/passwd", FinalLink::kFollow, Containment::kAbsolute, nullptr},
      {"/etc/passwd", FinalLink::kKeep, Containment::kAbsolute, nullptr},
      {"..", FinalLink::kFollow, Containment::kOutside, nullptr},
      {"..", FinalLink::kKeep, Containment::kOutside, nullptr},
      {"../root/d/f", FinalLink::kFollow, Containment::kInside, "/d/f"},
      {"d/../../outside/secret", FinalLink::kFollow, Containment::kOutside, nullptr},
      {"missing/../../x", FinalLink::kKeep, Containment::kOutside, nullptr},
      // A link that stays inside is followed for a write...
      {"in", FinalLink::kFollow, Containment::kInside, "/d/f"},
      // ...but is itself the entry a removal takes away.
      {"in", FinalLink::kKeep, Containment::kInside, "/in"},
      {"out", FinalLink::kFollow, Containment::kOutside, nullptr},
      {"out", FinalLink::kKeep, Containment::kInside, "/out"},
      {"outdir/secret", FinalLink::kKeep, Containment::kOutside, nullptr},
      {"outdir/new", FinalLink::kFollow, Containment::kOutside, nullptr},
      {"outdir/../x", FinalLink::kFollow, Containment::kOutside, nullptr},
      // A dangling link is not followed to a place that does not exist: a
      // write replaces the link instead.
      {"dangling", FinalLink::kFollow, Containment::kInside, "/dangling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.relative) + (c.final_link == FinalLink::kKeep ? " (keep)" : ""));
    Resolved resolved = ResolveUnderRoot(root_, c.relative, c.final_link);
    EXPECT_EQ(resolved.containment, c.containment);
    if (c.containment == Containment::kInside) {
      EXPECT_EQ(resolved.path, root_ + c.resolved);
    }
  }
}

TEST_F(ResolveUnderRootTest, RootReachedThroughALinkOrRelativelyIsCanonicalised) {
  EXPECT_EQ(ResolveUnderRoot(At("root-link"), "d/f", FinalLink::kFollow).path, root_ + "/d/f");
  EXPECT_EQ(ResolveUnderRoot(At("root-link"), "..", FinalLink::kFollow).containment,
            Containment::kOutside);

  std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  Resolved relative = ResolveUnderRoot("root", "d/f", FinalLink::kFollow);
  Resolved outside = ResolveUnderRoot("root", "../outside", FinalLink::kFollow);
  std::filesystem::current_path(previous);
  EXPECT_EQ(relative.path, root_ + "/d/f");
  EXPECT_EQ(outside.containment, Containment::kOutside);
}

TEST_F(ResolveUnderRootTest, SlashRootHoldsEverything) {
  Resolved resolved = ResolveUnderRoot("/", "tmp/..", FinalLink::kFollow);
  EXPECT_EQ(resolved.containment, Containment::kInside);
  EXPECT_EQ(resolved.path, "/");
  EXPECT_EQ(ResolveUnderRoot("/", "..", FinalLink::kFollow).path, "/");
}

TEST_F(ResolveUnderRootTest, LinkLoopIsAFileError) {
  try {
    ResolveUnderRoot(root_, "loop/x", FinalLink::kFollow);
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), ELOOP);
    EXPECT_EQ(e.path(), root_ + "/loop/x");
  }
}

TEST_F(ResolveUnderRootTest, CanonicalResolvesLinksAndFailsOnMissing) {
  EXPECT_EQ(Canonical(At("root-link") + "/./d/../in"), root_ + "/d/f");
  try {
    Canonical(At("nothing"));
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.path(), At("nothing"));
  }
}

}  // namespace
}  // namespace vimzo::store
