// The store's path handling over a small tree with links in and out of the
// root, a loop, a dangling link and a FIFO, rebuilt for every input. The
// first byte picks an operation, the rest is the path. Whatever the path, an
// operation fails with a FileError or stays inside the root, agrees with the
// containment check, never blocks, and leaves everything outside untouched;
// the pure path arithmetic keeps its invariants.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/store/file_error.h"
#include "lib/store/file_io.h"
#include "lib/store/path.h"

namespace {

namespace fs = std::filesystem;
namespace store = vimzo::store;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string base;

void RemoveBase() { fs::remove_all(base); }

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BuildTree() {
  fs::remove_all(base + "/root");
  fs::remove_all(base + "/outside");
  const std::string root = base + "/root";
  const std::string outside = base + "/outside";
  fs::create_directories(root + "/d/e");
  fs::create_directories(outside + "/sub");
  WriteText(root + "/d/f", "inside");
  WriteText(outside + "/secret", "outside");
  fs::create_symlink(root + "/d/f", root + "/in");
  fs::create_symlink("d/f", root + "/rel");
  fs::create_symlink("d", root + "/in-dir");
  fs::create_symlink("..", root + "/up");
  fs::create_symlink("../../d", root + "/d/e/back");
  fs::create_symlink(outside + "/secret", root + "/out");
  fs::create_symlink("../outside", root + "/outdir");
  fs::create_symlink("loop", root + "/loop");
  fs::create_symlink("nothing", root + "/dangling");
  fs::create_symlink("/dev/zero", root + "/zero");
  Check(::mkfifo((root + "/fifo").c_str(), 0600) == 0);
}

void CheckOutsideUntouched() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(base)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  Check(names == std::vector<std::string>{"outside", "root"});
  names.clear();
  for (const auto& entry : fs::recursive_directory_iterator(base + "/outside")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  Check(names == std::vector<std::string>{"secret", "sub"});
  Check(ReadText(base + "/outside/secret") == "outside");
}

void CheckArithmetic(std::string_view path, std::uint8_t knob) {
  const std::int64_t length = static_cast<std::int8_t>(knob) / 8;
  const std::int64_t depth = static_cast<std::int8_t>(knob * 37);
  std::vector<std::string_view> pieces = store::CutIntoPieces(path, length, depth);
  std::string joined;
  for (std::string_view piece : pieces) {
    Check(!piece.empty() && static_cast<std::int64_t>(piece.size()) <= length);
    joined.append(piece);
  }
  Check(path.substr(0, joined.size()) == joined);
  Check(depth < 0 || pieces.size() <= static_cast<std::size_t>(depth));

  const std::string parent = store::ParentDirectory(path);
  Check(parent == "." || parent == "/" || path.substr(0, parent.size()) == parent);
  Check(store::JoinPath("/r", path) == (path.empty()          ? "/r"
                                        : path.front() == '/' ? std::string(path)
                                                              : "/r/" + std::string(path)));
  for (std::string_view part : store::SplitComponents(path)) {
    Check(!part.empty() && part.find('/') == std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed where there is one: every write flushes to disk.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr ? tmp : fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = dir + "/store-fuzz-XXXXXX";
  Check(::mkdtemp(pattern.data()) != nullptr);
  base = fs::canonical(pattern).string();
  std::atexit(RemoveBase);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 512) return 0;
  const std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Host paths cannot hold a NUL; the binding refuses one before this.
  if (path.find('\0') != std::string::npos) return 0;
  const std::uint8_t op = data[0] % 4;
  if (op == 3) {
    CheckArithmetic(path, data[0]);
    return 0;
  }

  BuildTree();
  const store::StoreRoot root(base + "/root");
  const store::Containment follow = root.Check(path, store::FinalLink::kFollow);
  const store::Containment keep = root.Check(path, store::FinalLink::kKeep);
  try {
    switch (op) {
      case 0: {
        vimzo::Bytes content = root.Open(path).ReadAll();
        Check(follow == store::Containment::kInside);
        Check(vimzo::AsChars(content) == "inside");
        break;
      }
      case 1: {
        root.WriteAtomic(path, vimzo::AsBytes("fuzz"));
        Check(follow == store::Containment::kInside);
        try {
          Check(vimzo::AsChars(root.Open(path).ReadAll()) == "fuzz");
        } catch (const store::FileError& e) {
          // A name that was missing on the way ("m/../x") finds nothing, or
          // the file just written where a later ".." climbed out of it.
          Check(e.error_number() == ENOENT || e.error_number() == ENOTDIR);
        }
        break;
      }
      case 2:
        if (root.Remove(path)) Check(keep == store::Containment::kInside);
        break;
    }
  } catch (const store::FileError&) {
  }
  CheckOutsideUntouched();
  return 0;
}
