/*
 * Tests the store's pure path helpers with table-driven cases. CutIntoPieces cuts a text into
 * consecutive pieces of a given length and keeps a number of them set by depth. Further helpers
 * join components and paths, find the holding directory, decide from form alone whether a path
 * names a directory, and split a path into components. Canonical is the only one checked against a
 * real tree. The cut cases are parameterized, and each case's name becomes its test name.
 */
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

// lengths lists the expected size of each piece in order; an empty list means no pieces.
struct CutCase {
  const char* name;
  std::int64_t piece_length;
  std::int64_t depth;
  std::vector<std::size_t> lengths;
};

std::vector<std::size_t> Repeat(std::size_t n, std::size_t value) {
  return std::vector<std::size_t>(n, value);
}
// For example Then(Repeat(13, 7), 5) gives thirteen 7s followed by a 5.
std::vector<std::size_t> Then(std::vector<std::size_t> head, std::size_t last) {
  head.push_back(last);
  return head;
}

class CutIntoPiecesTest : public ::testing::TestWithParam<CutCase> {};

// Checking sizes and that the joined pieces form a prefix of the digest proves the pieces run from
// the start with no gap or overlap.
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

// The 96-character digest cut by 8 gives 12 pieces. Depth caps the count, and a negative depth
// drops that many from the end, so -1 leaves 11. By 7, 13 × 7 = 91 leaves a 5-character 14th
// piece; by 10, 9 × 10 = 90 leaves 6, which depth -1 drops. A length at or beyond the text gives
// one whole piece, zero or negative gives none, and the int64 extremes behave like ordinary large
// or negative values.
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

// No components give the empty string, and one component gets no slash.
TEST(JoinComponents, SeparatesWithSlashes) {
  EXPECT_EQ(JoinComponents({}), "");
  EXPECT_EQ(JoinComponents({"cb00753f"}), "cb00753f");
  EXPECT_EQ(JoinComponents({"a", "b", "c"}), "a/b/c");
}

// An absolute relative part replaces the base, an empty one leaves the base unchanged, and a base
// ending in "/" gets no second slash.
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

// A bare name's parent is ".", "/" is its own parent, and trailing or doubled slashes are ignored.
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

// Empty, ".", "..", a trailing slash, or a final "." or ".." name a directory; names that merely
// start with dots do not.
TEST(NamesDirectory, ByTheFormOfThePathAlone) {
  struct {
    const char* path;
    bool names_directory;
  } cases[] = {
      {"", true},       {"a", false}, {"a/", true},  {"a/.", true},
      {"a/..", true},   {".", true},  {"..", true},  {"a/.b", false},
      {"a/..b", false}, {"/", true},  {"a//", true}, {"a/./b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesDirectory(c.path), c.names_directory) << c.path;
}

// Empty components are dropped, including one before a leading slash, but "." is kept as a
// component.
TEST(SplitComponents, DropsEmptyComponents) {
  EXPECT_EQ(SplitComponents("a//b/"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(SplitComponents("/./x"), (std::vector<std::string_view>{".", "x"}));
  EXPECT_TRUE(SplitComponents("//").empty());
}

using CanonicalTest = TempDirTest;

// Canonical resolves the root link, ".", ".." and the final link to the real file; a missing path
// raises FileError with ENOENT and the path as given.
TEST_F(CanonicalTest, ResolvesLinksAndFailsOnMissing) {
  std::filesystem::create_directories(At("root/d"));
  WriteText(At("root/d/f"), "inside");
  std::filesystem::create_symlink(At("root/d/f"), At("root/in"));
  std::filesystem::create_symlink(At("root"), At("root-link"));
  EXPECT_EQ(Canonical(At("root-link") + "/./d/../in"), At("root/d/f"));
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
