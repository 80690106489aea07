/*
 * Tests the store's file layer against a real directory tree made fresh for each test. It covers
 * the free functions Exists and MakeDirectories, and a StoreRoot that writes atomically, opens
 * bounded readers, removes entries and reports whether a path stays inside the root. StoreRootTest
 * builds one fixed tree with a root, a sibling outside directory and links of every direction,
 * then constructs the StoreRoot last. Each test checks the thrown error's errno and the full path
 * it names. Where a path could leave the root, the test also checks that nothing beside or outside
 * the root was made or changed.
 */
#include "lib/store/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/store/file_error.h"
#include "tests/lib/store/temp_dir.h"

namespace vimzo::store {
namespace {

// Byte i is the low 8 bits of i * 131 + 7, so the first bytes are 7, 138 and 13 (269 mod 256):
// content that is not uniform, so a dropped or misplaced byte changes the comparison.
Bytes Pattern(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return data;
}

// Runs `operation`, which must fail with `error_number` about `path`.
void ExpectFileError(const std::function<void()>& operation, int error_number,
                     const std::string& path) {
  // A normal return is a non-fatal failure, and any exception that is not a FileError propagates
  // and fails the test; the expected path is the full path the caller passed, not the component
  // that failed.
  try {
    operation();
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), error_number) << e.what();
    EXPECT_EQ(e.path(), path);
  }
}

// Catches only OutsideRoot, so a FileError of another type with the same EPERM would escape and
// fail the test; this tells a refusal to leave the root apart from other failures.
void ExpectOutside(const std::function<void()>& operation, const std::string& path) {
  try {
    operation();
    ADD_FAILURE() << "no error";
  } catch (const OutsideRoot& e) {
    EXPECT_EQ(e.error_number(), EPERM);
    EXPECT_EQ(e.path(), path);
  }
}

// Names only, not full paths, one level deep and sorted, so comparisons do not depend on the order
// the directory yields; std::filesystem::directory_iterator throws if the directory is missing.
std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using FileIoTest = TempDirTest;

// Exists looks at the entry itself, so a dangling link counts as present; a path through a regular
// file ("file/child") gives false rather than an error.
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

// Repeated calls, a trailing slash and a ".." in the middle must all succeed; "a/x/../y" must end
// as the directory a/y.
TEST_F(FileIoTest, MakeDirectoriesCreatesParentsAndAcceptsExisting) {
  MakeDirectories(At("a/b/c"));
  MakeDirectories(At("a/b/c"));
  MakeDirectories(At("a/b/c/"));
  MakeDirectories(At("a/x/../y"));
  EXPECT_TRUE(std::filesystem::is_directory(At("a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(At("a/y")));
}

// Each error names the whole requested path: EEXIST when a file is the target itself, ENOTDIR when
// a file stands in the middle, and the file keeps its content.
TEST_F(FileIoTest, MakeDirectoriesNamesWhatStandsInTheWay) {
  WriteText(At("file"), "x");
  ExpectFileError([&] { MakeDirectories(At("file")); }, EEXIST, At("file"));
  ExpectFileError([&] { MakeDirectories(At("file/sub/dir")); }, ENOTDIR, At("file/sub/dir"));
  EXPECT_EQ(ReadText(At("file")), "x");
}

// The constructor opens the root at once, so a missing root fails there with ENOENT.
TEST_F(FileIoTest, MissingRootIsAFileError) {
  ExpectFileError([&] { StoreRoot root(At("missing")); }, ENOENT, At("missing"));
}

// A store root with a directory and a file inside, a directory and a file
// outside, and links in both directions.
class StoreRootTest : public TempDirTest {
 protected:
  // Relative links resolve from the root, so "../outside/secret" reaches the same file as "out".
  // "dangling-out" points outside to nothing, "dangling" points inside to nothing, and "loop"
  // points to itself.
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = At("root");
    outside_ = At("outside");
    std::filesystem::create_directories(root_ + "/d");
    std::filesystem::create_directories(outside_);
    WriteText(root_ + "/d/f", "inside");
    WriteText(outside_ + "/secret", "outside");
    std::filesystem::create_symlink(root_ + "/d/f", root_ + "/in");
    std::filesystem::create_symlink("d/f", root_ + "/in-relative");
    std::filesystem::create_symlink(root_ + "/d", root_ + "/in-dir");
    std::filesystem::create_symlink(outside_ + "/secret", root_ + "/out");
    std::filesystem::create_symlink("../outside/secret", root_ + "/out-relative");
    std::filesystem::create_symlink(outside_, root_ + "/outdir");
    std::filesystem::create_symlink(outside_ + "/missing", root_ + "/dangling-out");
    std::filesystem::create_symlink("nothing", root_ + "/dangling");
    std::filesystem::create_symlink("loop", root_ + "/loop");
    // Built only after the tree exists, because the constructor needs the root to be there.
    store_.emplace(root_);
  }

  // The same text the store puts in its errors for a relative path, so expectations compare
  // against Under(path).
  std::string Under(const std::string& relative) const { return root_ + "/" + relative; }
  // Nothing outside the root was made, changed or removed.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(Entries(outside_), std::vector<std::string>{"secret"});
    EXPECT_EQ(ReadText(outside_ + "/secret"), "outside");
    EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"outside", "root"}));
  }

  std::string root_;
  std::string outside_;
  // An optional lets SetUp construct the StoreRoot after the tree is in place.
  std::optional<StoreRoot> store_;
};

TEST_F(StoreRootTest, WriteThenReadGivesTheBytesBack) {
  // Sizes run from an empty file and a single byte up to a little over a mebibyte.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4096}, (std::size_t{1} << 20) + 3}) {
    SCOPED_TRACE(size);
    Bytes data = Pattern(size);
    // Four directories that do not exist yet lead to the file, so WriteAtomic must create its
    // parents.
    std::string path = "n/e/s/t/" + std::to_string(size);
    store_->WriteAtomic(path, data);
    EXPECT_EQ(store_->Open(path).ReadAll(), data);
    EXPECT_EQ(store_->Open(Under(path)).ReadAll(), data) << "absolute under the root";
    // Exactly one entry means the temporary file was renamed into place and nothing else stayed.
    EXPECT_EQ(Entries(Under("n/e/s/t")).size(), 1u) << "a temporary file was left behind";
    // Removing each file keeps the directory at one entry for the next size; Remove returns true
    // when it took something away.
    EXPECT_TRUE(store_->Remove(path));
  }
}

// Replacing must keep the mode set on the old file (0640 here), leave exactly one "blob", and
// leave no name containing ".ofs-".
TEST_F(StoreRootTest, OverwriteReplacesContentAndKeepsPermissions) {
  store_->WriteAtomic("blob", Pattern(1000));
  ASSERT_EQ(::chmod(Under("blob").c_str(), 0640), 0);
  store_->WriteAtomic("blob", AsBytes("short"));
  EXPECT_EQ(ReadText(Under("blob")), "short");
  struct stat info;
  ASSERT_EQ(::stat(Under("blob").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  std::vector<std::string> names = Entries(root_);
  EXPECT_EQ(std::count(names.begin(), names.end(), "blob"), 1);
  for (const std::string& name : names) EXPECT_EQ(name.find(".ofs-"), std::string::npos);
}

// EISDIR names the target, and the directory and its contents stay as they were.
TEST_F(StoreRootTest, DirectoryAtTargetIsRefusedAndLeftAlone) {
  std::filesystem::create_directories(Under("d/inner"));
  ExpectFileError([&] { store_->WriteAtomic("d", AsBytes("x")); }, EISDIR, Under("d"));
  EXPECT_EQ(Entries(Under("d")), (std::vector<std::string>{"f", "inner"}));
}

// A regular file in the middle gives ENOTDIR for the full path, and the file's text stays.
TEST_F(StoreRootTest, FileStandingAsParentIsRefused) {
  ExpectFileError([&] { store_->WriteAtomic("d/f/blob", AsBytes("x")); }, ENOTDIR,
                  Under("d/f/blob"));
  EXPECT_EQ(ReadText(Under("d/f")), "inside");
}

// A final link whose target is inside is written through: the link stays, and d/f gets the bytes.
// A missing name followed by ".." does not stop the write.
TEST_F(StoreRootTest, FinalLinksAreFollowedInsideAndNeverOut) {
  store_->WriteAtomic("in", AsBytes("through absolute link"));
  EXPECT_TRUE(std::filesystem::is_symlink(Under("in")));
  EXPECT_EQ(ReadText(Under("d/f")), "through absolute link");
  store_->WriteAtomic("in-relative", AsBytes("through relative link"));
  EXPECT_EQ(ReadText(Under("d/f")), "through relative link");
  EXPECT_EQ(AsChars(store_->Open("in").ReadAll()), "through relative link");
  store_->WriteAtomic("missing/../in", AsBytes("after a missing name"));
  EXPECT_EQ(ReadText(Under("d/f")), "after a missing name");
  EXPECT_TRUE(std::filesystem::is_symlink(Under("in")));

  // A link whose target is missing is the entry itself.
  store_->WriteAtomic("dangling", AsBytes("replaced"));
  // The dangling inside link became a regular file, and its target "nothing" was never created.
  EXPECT_FALSE(std::filesystem::is_symlink(Under("dangling")));
  EXPECT_FALSE(std::filesystem::exists(Under("nothing")));

  // Each link that points outside, including one to a missing file there, is refused as
  // OutsideRoot and left as a link.
  for (const char* name : {"out", "out-relative", "dangling-out"}) {
    SCOPED_TRACE(name);
    ExpectOutside([&] { store_->WriteAtomic(name, AsBytes("evil")); }, Under(name));
    EXPECT_TRUE(std::filesystem::is_symlink(Under(name)));
  }
  ExpectOutsideUntouched();
}

// A write that fails halfway (here: the file-size limit hit after 4 KiB)
// leaves the older blob whole and no temporary file behind.
TEST_F(StoreRootTest, FailedWriteLeavesOldContentWhole) {
  Bytes old_data = Pattern(1000);
  store_->WriteAtomic("blob", old_data);
  std::vector<std::string> before = Entries(root_);

  // The current limit is saved so it can be put back after the failing write.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, exceeding the limit makes the write fail with EFBIG instead of ending
  // the process.
  auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // A 4096-byte soft limit lets the 1000-byte file stand while the 64 KiB write fails partway.
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  ExpectFileError([&] { store_->WriteAtomic("blob", Pattern(64 * 1024)); }, EFBIG, Under("blob"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);

  EXPECT_EQ(store_->Open("blob").ReadAll(), old_data);
  // An unchanged listing shows the partial temporary file was removed.
  EXPECT_EQ(Entries(root_), before);
}

// A FileReader is bounded by the size taken at Open: bytes appended later are not read through it,
// but a new Open sees them.
TEST_F(StoreRootTest, ReaderIsBoundedByTheSizeAtOpen) {
  WriteText(Under("growing"), "head");
  FileReader reader = store_->Open("growing");
  ASSERT_EQ(reader.size(), 4u);
  { std::ofstream(Under("growing"), std::ios::binary | std::ios::app) << "-tail"; }
  EXPECT_EQ(AsChars(reader.ReadAll()), "head");
  EXPECT_EQ(AsChars(store_->Open("growing").ReadAll()), "head-tail");
}

// What stands at a blob's place may be hostile: every case fails at once
// with the path, and never reads, blocks or leaves the root.
TEST_F(StoreRootTest, ReadingRefusesAllButRegularFilesInsideTheRoot) {
  // The FIFO is made inside the root, so only its type can cause the refusal.
  ASSERT_EQ(::mkfifo(Under("fifo").c_str(), 0600), 0);
  // A writer holds the FIFO open, so a read would wait for data forever.
  int writer = ::open(Under("fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::filesystem::create_symlink("/dev/zero", Under("zero"));
  std::filesystem::create_symlink("fifo", Under("fifo-link"));

  // Special files, and everything that leaves the root, give EPERM. A dangling link is ENOENT when
  // its target would be inside but EPERM when it would be outside.
  struct {
    const char* path;
    int error_number;
  } cases[] = {
      {"fifo", EPERM},      {"fifo-link", EPERM},         {"zero", EPERM},
      {"out", EPERM},       {"out-relative", EPERM},      {"outdir/secret", EPERM},
      {"d", EISDIR},        {"in-dir", EISDIR},           {"missing", ENOENT},
      {"dangling", ENOENT}, {"dangling-out", EPERM},      {"loop", ELOOP},
      {"d/f/x", ENOTDIR},   {"../outside/secret", EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ExpectFileError([&] { store_->Open(c.path); }, c.error_number, Under(c.path));
  }
  // An absolute path outside the root is refused as OutsideRoot and named as given, not under the
  // root.
  ExpectOutside([&] { store_->Open(outside_ + "/secret"); }, outside_ + "/secret");
  ::close(writer);
  // Once no writer is left, the FIFO is still refused, now as NotRegularFile, so the refusal does
  // not depend on whether a read would block.
  EXPECT_THROW(store_->Open("fifo"), NotRegularFile);
}

// A directory swapped for a link to outside (as a racing process would do
// between a check and the use) leads nowhere: the walk itself refuses.
TEST_F(StoreRootTest, ADirectorySwappedForALinkCannotLeadOut) {
  std::filesystem::create_directories(Under("swap"));
  WriteText(Under("swap/blob"), "inside");
  // Before the swap the path is inside, so the later refusals come from the walk made at use, not
  // from an earlier check.
  ASSERT_EQ(store_->Check("swap/blob", FinalLink::kKeep), Containment::kInside);
  std::filesystem::rename(Under("swap"), Under("swap-was"));
  std::filesystem::create_symlink(outside_, Under("swap"));

  // Refused both for a name that exists outside and for new nested names, and likewise for Remove
  // and Open.
  ExpectOutside([&] { store_->WriteAtomic("swap/secret", AsBytes("evil")); }, Under("swap/secret"));
  ExpectOutside([&] { store_->WriteAtomic("swap/new/file", AsBytes("evil")); },
                Under("swap/new/file"));
  ExpectOutside([&] { store_->Remove("swap/secret"); }, Under("swap/secret"));
  ExpectOutside([&] { store_->Open("swap/secret"); }, Under("swap/secret"));
  ExpectOutsideUntouched();
}

// A missing file gives false, not an error; links are removed as links, even those pointing
// outside or to a directory; a directory gives EISDIR and stays.
TEST_F(StoreRootTest, RemoveTakesFilesAndLinksNeverTheirTargets) {
  WriteText(Under("file"), "x");
  EXPECT_TRUE(store_->Remove("file"));
  EXPECT_FALSE(Exists(Under("file")));
  EXPECT_FALSE(store_->Remove("file"));
  // A missing name on the way means nothing is there, as for the system,
  // also when a link back to the root follows it.
  EXPECT_FALSE(store_->Remove("missing/../d/f"));
  // Open of the same shape reports the missing name as ENOENT for the full path.
  ExpectFileError([&] { store_->Open("missing/../in"); }, ENOENT, Under("missing/../in"));
  for (const char* link : {"in", "out", "outdir", "dangling-out"}) {
    SCOPED_TRACE(link);
    EXPECT_TRUE(store_->Remove(link));
    EXPECT_FALSE(Exists(Under(link)));
  }
  EXPECT_EQ(ReadText(Under("d/f")), "inside");
  ExpectOutsideUntouched();
  ExpectFileError([&] { store_->Remove("d"); }, EISDIR, Under("d"));
  EXPECT_TRUE(std::filesystem::is_directory(Under("d")));
}

// A name too long for the system is refused even where a later ".." leaves
// it and the system never sees it, so a write and its read back agree.
TEST_F(StoreRootTest, ANameTooLongIsRefusedWhereverItStands) {
  // One character over NAME_MAX, the longest single name the system takes.
  const std::string long_name(NAME_MAX + 1, 'n');
  // The long name is tried under a missing name followed by "..", under an existing directory
  // followed by "..", and as the final name.
  for (const std::string& path :
       {"missing/" + long_name + "/../f", "d/" + long_name + "/../f", "d/" + long_name}) {
    SCOPED_TRACE(path);
    ExpectFileError([&] { store_->WriteAtomic(path, AsBytes("x")); }, ENAMETOOLONG, Under(path));
    ExpectFileError([&] { store_->Open(path); }, ENAMETOOLONG, Under(path));
  }
  // Refusal happens before anything is created, not even the missing parent.
  EXPECT_FALSE(Exists(Under("missing")));
  // Exactly NAME_MAX is accepted, and the ".." after it places the file at missing/f.
  const std::string longest(NAME_MAX, 'n');
  store_->WriteAtomic("missing/" + longest + "/../f", AsBytes("x"));
  EXPECT_EQ(ReadText(Under("missing/f")), "x");
}

// A path ending in "/" or "." names a directory, as it does for the system:
// it never reaches the file (or a link's target) that a plain name would.
TEST_F(StoreRootTest, TrailingSlashOrDotNamesADirectory) {
  // A link to a file, or a file, with a trailing "/" or "." gives ENOTDIR; directories, including
  // "d/.." (the root), give EISDIR; a missing name removes nothing but still cannot be written.
  struct {
    const char* path;
    int remove_error;  // 0: nothing removed, no error
    int write_error;
  } cases[] = {
      {"in/", ENOTDIR, ENOTDIR},   {"in/.", ENOTDIR, ENOTDIR}, {"d/f/", ENOTDIR, ENOTDIR},
      {"d/f/.", ENOTDIR, ENOTDIR}, {"d/", EISDIR, EISDIR},     {"d/.", EISDIR, EISDIR},
      {"in-dir/", EISDIR, EISDIR}, {"d/..", EISDIR, EISDIR},   {"missing/", 0, EISDIR},
      {"missing/.", 0, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.remove_error == 0) {
      EXPECT_FALSE(store_->Remove(c.path));
    } else {
      ExpectFileError([&] { store_->Remove(c.path); }, c.remove_error, Under(c.path));
    }
    ExpectFileError([&] { store_->WriteAtomic(c.path, AsBytes("x")); }, c.write_error,
                    Under(c.path));
  }
  // Nothing was changed by any case: the file, the link and the absence of "missing" are as
  // before.
  EXPECT_EQ(ReadText(Under("d/f")), "inside");
  EXPECT_TRUE(std::filesystem::is_symlink(Under("in")));
  EXPECT_FALSE(Exists(Under("missing")));
}

// kKeep judges a final link by where it stands, not where it points, so "out" is inside with kKeep
// but outside with kFollow. "" and "." name the root itself. A sibling whose name starts with the
// root's, as in At("root") + "x/f", is outside, so the test is not a plain string prefix.
TEST_F(StoreRootTest, CheckTellsWhetherAPathStaysInside) {
  struct {
    std::string path;
    FinalLink final_link;
    Containment containment;
  } cases[] = {
      {"d/f", FinalLink::kFollow, Containment::kInside},
      {"new/dir/file", FinalLink::kFollow, Containment::kInside},
      {"", FinalLink::kFollow, Containment::kInside},
      {".", FinalLink::kKeep, Containment::kInside},
      {"d/./f", FinalLink::kFollow, Containment::kInside},
      {"missing/../x", FinalLink::kFollow, Containment::kInside},
      {"d/m1/m2/../../f/../g", FinalLink::kKeep, Containment::kInside},
      {"..", FinalLink::kFollow, Containment::kOutside},
      {"..", FinalLink::kKeep, Containment::kOutside},
      // Out and back in still went out.
      {"../root/d/f", FinalLink::kFollow, Containment::kOutside},
      {"d/../../outside/secret", FinalLink::kFollow, Containment::kOutside},
      {"missing/../../x", FinalLink::kKeep, Containment::kOutside},
      // Below a missing name that ".." leaves, the walk goes on for real.
      {"missing/../outdir/secret", FinalLink::kKeep, Containment::kOutside},
      {"in", FinalLink::kFollow, Containment::kInside},
      {"in", FinalLink::kKeep, Containment::kInside},
      {"out", FinalLink::kFollow, Containment::kOutside},
      {"out", FinalLink::kKeep, Containment::kInside},
      {"dangling-out", FinalLink::kFollow, Containment::kOutside},
      {"dangling", FinalLink::kFollow, Containment::kInside},
      {"outdir/secret", FinalLink::kKeep, Containment::kOutside},
      {"outdir/new", FinalLink::kFollow, Containment::kOutside},
      {"outdir/../x", FinalLink::kFollow, Containment::kOutside},
      {"in-dir/../d/f", FinalLink::kFollow, Containment::kInside},
      {"/etc/passwd", FinalLink::kKeep, Containment::kOutside},
      {At("root/d/f"), FinalLink::kFollow, Containment::kInside},
      {At("root") + "x/f", FinalLink::kFollow, Containment::kOutside},
      // Failures other than leaving are the operation's to report.
      {"loop/x", FinalLink::kFollow, Containment::kInside},
  };
  // Check only reports containment and does not raise other failures: "loop/x" counts as inside
  // here, while the write below fails with ELOOP.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.final_link == FinalLink::kKeep ? " (keep)" : ""));
    EXPECT_EQ(store_->Check(c.path, c.final_link), c.containment);
  }
  ExpectFileError([&] { store_->WriteAtomic("loop/x", AsBytes("x")); }, ELOOP, Under("loop/x"));
}

// Paths written under the link's name count as inside, and reads go through it.
TEST_F(StoreRootTest, RootReachedThroughALinkOrRelatively) {
  std::filesystem::create_symlink(root_, At("root-link"));
  StoreRoot linked(At("root-link"));
  EXPECT_EQ(linked.Check("d/f", FinalLink::kFollow), Containment::kInside);
  EXPECT_EQ(linked.Check(At("root-link") + "/d/f", FinalLink::kFollow), Containment::kInside);
  EXPECT_EQ(AsChars(linked.Open("in").ReadAll()), "inside");
  EXPECT_EQ(linked.Check("..", FinalLink::kFollow), Containment::kOutside);

  // The working directory is changed back right after construction, so the later calls show the
  // root stays bound to the tree it was opened on.
  std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  StoreRoot relative("root");
  std::filesystem::current_path(previous);
  // The descriptor keeps the root where it was when it was opened, for
  // absolute links too.
  EXPECT_EQ(AsChars(relative.Open("d/f").ReadAll()), "inside");
  // "in" is an absolute link into the root, and it resolves inside even though the root was given
  // relatively.
  EXPECT_EQ(AsChars(relative.Open("in").ReadAll()), "inside");
  EXPECT_EQ(relative.Check("../outside", FinalLink::kFollow), Containment::kOutside);
}

}  // namespace
}  // namespace vimzo::store
