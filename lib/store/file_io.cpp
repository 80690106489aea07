#include "lib/store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/codec/hex.h"
#include "lib/crypto/random.h"
#include "lib/store/fd.h"
#include "lib/store/file_error.h"

namespace vimzo::store {
namespace {

// Attempts at a fresh temporary name before giving up; a clash of 64 random
// bits means something else is wrong.
constexpr int kTempNameAttempts = 8;
// Links followed in one walk before ELOOP, as many as the kernel allows.
constexpr int kMaxLinks = 40;

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

// A directory reached by a walk. Directories are held as O_PATH descriptors,
// which need only search permission, as the kernel's own lookup does.
int OpenDirectory(int dir, const char* name) {
  return ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Where a walk stands: the deepest directory that exists, the identities of
// the directories from the root down to it (so ".." can be checked against
// the way in), and the names below it that do not exist yet.
struct Cursor {
  Fd dir;
  std::vector<Identity> chain;
  std::vector<std::string> missing;
  bool went_missing = false;  // some component did not exist, even if ".." left it
};

// Makes a rename durable. Best effort: the new content is already in place,
// and some file systems cannot sync a directory at all.
void SyncDirectory(int dir) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string TempName() {
  std::array<std::uint8_t, 8> suffix;
  crypto::FillRandom(suffix);
  return ".ofs-" + codec::HexLower(suffix) + ".tmp";
}

std::string TrimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// One walk of one caller path from the root's descriptor. Every failure
// names the caller's path.
class RootWalk {
 public:
  RootWalk(const StoreRoot& root, std::string_view path)
      : root_(root), shown_(JoinPath(root.root_, path)) {
    struct stat info;
    if (::fstat(root.fd_, &info) != 0) throw FileError(errno, shown_);
    root_identity_ = {info.st_dev, info.st_ino};
  }

  const std::string& shown() const { return shown_; }

  Cursor AtRoot() const {
    int fd = ::fcntl(root_.fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw FileError(errno, shown_);
    Cursor cursor;
    cursor.dir = Fd(fd);
    cursor.chain.push_back(root_identity_);
    return cursor;
  }

  // Back to the root for an absolute path; a name found missing on the way
  // stays on record.
  void Restart(Cursor& cursor) const {
    bool went_missing = cursor.went_missing;
    cursor = AtRoot();
    cursor.went_missing = went_missing;
  }

  // Walks every directory component of `text` from `cursor` and returns the
  // final name, or "" when `text` names a directory by its form.
  std::string Resolve(Cursor& cursor, std::string_view text) {
    std::string relative;
    if (!text.empty() && text.front() == '/') {
      relative = Relative(text);
      Restart(cursor);
      text = relative;
    }
    std::vector<std::string_view> parts = SplitComponents(text);
    std::string name;
    if (!NamesDirectory(text)) {
      name = std::string(parts.back());
      parts.pop_back();
    }
    std::deque<std::string> queue(parts.begin(), parts.end());
    Descend(cursor, queue);
    return name;
  }

  // Moves the cursor onto the target of a final link, as long as that target
  // exists; a link whose target is missing stays the entry itself.
  void FollowFinal(Cursor& cursor, std::string& name) {
    while (!name.empty() && cursor.missing.empty()) {
      std::optional<std::string> target = ReadLink(cursor.dir.get(), name);
      if (!target) return;
      CountLink();
      Cursor trial = Clone(cursor);
      trial.went_missing = false;  // whether the target itself is missing
      std::string trial_name = Resolve(trial, *target);
      if (!trial.missing.empty() || trial.went_missing) return;
      struct stat info;
      if (!trial_name.empty() &&
          ::fstatat(trial.dir.get(), trial_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
      }
      trial.went_missing = cursor.went_missing;
      cursor = std::move(trial);
      name = std::move(trial_name);
    }
  }

  // Makes the directories the cursor still lacks, each opened as it is made.
  void CreateMissing(Cursor& cursor) {
    for (const std::string& name : cursor.missing) {
      if (::mkdirat(cursor.dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        throw FileError(errno, shown_);
      }
      Enter(cursor, name);
    }
    cursor.missing.clear();
  }

 private:
  Cursor Clone(const Cursor& cursor) const {
    int fd = ::fcntl(cursor.dir.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw FileError(errno, shown_);
    Cursor copy;
    copy.dir = Fd(fd);
    copy.chain = cursor.chain;
    copy.missing = cursor.missing;
    copy.went_missing = cursor.went_missing;
    return copy;
  }

  // An absolute path as a path below the root; it must name the root or
  // something under it, by the root's text as given or its canonical form.
  std::string Relative(std::string_view absolute) const {
    if (std::optional<std::string> below = Below(root_.root_, absolute)) return *below;
    // The canonical form only when needed: most walks never meet an
    // absolute path.
    if (std::optional<std::string> below = Below(RootCanonical(), absolute)) return *below;
    throw OutsideRoot(shown_);
  }

  // The path of the directory the root's descriptor holds, which no later
  // change of the working directory moves.
  std::string RootCanonical() const {
    std::string link = "/proc/self/fd/" + std::to_string(root_.fd_);
    std::string target(PATH_MAX, '\0');
    ssize_t size = ::readlink(link.c_str(), target.data(), target.size());
    if (size <= 0 || static_cast<std::size_t>(size) >= target.size() || target[0] != '/') {
      return Canonical(root_.root_);
    }
    target.resize(static_cast<std::size_t>(size));
    return target;
  }

  static std::optional<std::string> Below(const std::string& root_text, std::string_view absolute) {
    std::string root = TrimTrailingSlashes(root_text);
    if (root.empty() || root.front() != '/') return std::nullopt;
    if (root == "/") return std::string(absolute.substr(1));
    if (absolute.substr(0, root.size()) != root) return std::nullopt;
    if (absolute.size() == root.size()) return "";
    if (absolute[root.size()] == '/') return std::string(absolute.substr(root.size() + 1));
    return std::nullopt;
  }

  void CountLink() {
    if (--links_left_ < 0) throw FileError(ELOOP, shown_);
  }

  // The target of the link `name`, or nothing when `name` is no link (or
  // gone).
  std::optional<std::string> ReadLink(int dir, const std::string& name) const {
    std::string target(PATH_MAX, '\0');
    ssize_t size = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (size < 0) {
      if (errno == EINVAL || errno == ENOENT) return std::nullopt;
      throw FileError(errno, shown_);
    }
    if (static_cast<std::size_t>(size) >= target.size()) throw FileError(ENAMETOOLONG, shown_);
    target.resize(static_cast<std::size_t>(size));
    return target;
  }

  void Enter(Cursor& cursor, const std::string& name) const {
    int fd = OpenDirectory(cursor.dir.get(), name.c_str());
    if (fd < 0) throw FileError(errno == ELOOP ? ENOTDIR : errno, shown_);
    Fd entered(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0) throw FileError(errno, shown_);
    cursor.chain.push_back({info.st_dev, info.st_ino});
    cursor.dir = std::move(entered);
  }

  // "..": out of a name that does not exist, else back to the directory the
  // walk came through; never above the root.
  void Up(Cursor& cursor) const {
    if (!cursor.missing.empty()) {
      cursor.missing.pop_back();
      return;
    }
    if (cursor.chain.size() == 1) throw OutsideRoot(shown_);
    Fd parent(OpenDirectory(cursor.dir.get(), ".."));
    if (parent.get() < 0) throw FileError(errno, shown_);
    struct stat info;
    if (::fstat(parent.get(), &info) != 0) throw FileError(errno, shown_);
    // The directory was moved since the walk entered it.
    if (!(Identity{info.st_dev, info.st_ino} == cursor.chain[cursor.chain.size() - 2])) {
      throw OutsideRoot(shown_);
    }
    cursor.chain.pop_back();
    cursor.dir = std::move(parent);
  }

  void Descend(Cursor& cursor, std::deque<std::string>& queue) {
    while (!queue.empty()) {
      std::string name = std::move(queue.front());
      queue.pop_front();
      if (name == ".") continue;
      if (name == "..") {
        Up(cursor);
        continue;
      }
      if (!cursor.missing.empty()) {
        // The system never sees a missing name that a later ".." leaves, so
        // its length is checked here: a write and a read of the path then
        // fail alike.
        if (name.size() > NAME_MAX) throw FileError(ENAMETOOLONG, shown_);
        cursor.missing.push_back(std::move(name));
        continue;
      }
      int fd = OpenDirectory(cursor.dir.get(), name.c_str());
      if (fd >= 0) {
        Fd entered(fd);
        struct stat info;
        if (::fstat(fd, &info) != 0) throw FileError(errno, shown_);
        cursor.chain.push_back({info.st_dev, info.st_ino});
        cursor.dir = std::move(entered);
        continue;
      }
      int error = errno;
      if (error == ENOENT) {
        cursor.missing.push_back(std::move(name));
        cursor.went_missing = true;
        continue;
      }
      if (error != ENOTDIR && error != ELOOP) throw FileError(error, shown_);
      std::optional<std::string> target = ReadLink(cursor.dir.get(), name);
      if (!target) throw FileError(ENOTDIR, shown_);
      CountLink();
      std::string_view rest = *target;
      std::string relative;
      if (rest.front() == '/') {
        relative = Relative(rest);
        Restart(cursor);
        rest = relative;
      }
      std::vector<std::string_view> parts = SplitComponents(rest);
      queue.insert(queue.begin(), parts.begin(), parts.end());
    }
  }

  const StoreRoot& root_;
  std::string shown_;
  Identity root_identity_{};
  int links_left_ = kMaxLinks;
};

bool Exists(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw FileError(errno, path);
}

void MakeDirectories(const std::string& path) {
  // Walks up to the nearest directory that exists, then creates downwards:
  // iteratively, so a deep path cannot run a small thread stack out.
  std::vector<std::string> missing;
  std::string current = path;
  struct stat info;
  for (;;) {
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) throw FileError(EEXIST, current);
      break;
    }
    if (errno != ENOENT) throw FileError(errno, current);
    std::string parent = ParentDirectory(current);
    missing.push_back(std::move(current));
    if (parent == missing.back() || parent == ".") break;
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) continue;
    int error = errno;
    // Made meanwhile by someone else, or a "." / ".." component: fine if it is
    // a directory now.
    if (error == EEXIST && ::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    throw FileError(error, *it);
  }
}

FileReader::FileReader(int fd, std::string path, std::size_t size)
    : fd_(fd), path_(std::move(path)), size_(size) {}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileReader::ReadInto(MutableByteView out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t got = ::read(fd_, out.data() + filled, std::min(out.size() - filled, kMaxIoChunk));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path_);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

Bytes FileReader::ReadAll() {
  Bytes data(size_);
  data.resize(ReadInto(data));
  return data;
}

// Built rather than assigned: g++ 12 at -O3 flags a "." assigned to a
// string with a false -Wrestrict.
StoreRoot::StoreRoot(std::string root)
    : root_(root.empty() ? std::string(".") : std::move(root)), fd_(-1) {
  fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw FileError(errno, root_);
}

StoreRoot::~StoreRoot() { ::close(fd_); }

FileReader StoreRoot::Open(std::string_view path) const {
  RootWalk walk(*this, path);
  Cursor cursor = walk.AtRoot();
  std::string name = walk.Resolve(cursor, path);
  walk.FollowFinal(cursor, name);
  const std::string& shown = walk.shown();
  if (!cursor.missing.empty() || cursor.went_missing) throw FileError(ENOENT, shown);
  if (name.empty()) throw FileError(EISDIR, shown);
  // Looked at before opening, so that no device is ever opened.
  struct stat info;
  if (::fstatat(cursor.dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    throw FileError(errno, shown);
  }
  if (S_ISDIR(info.st_mode)) throw FileError(EISDIR, shown);
  if (S_ISLNK(info.st_mode)) throw FileError(ENOENT, shown);  // its target is missing
  if (!S_ISREG(info.st_mode)) throw NotRegularFile(shown);
  // Non-blocking, in case a FIFO took the file's place since.
  Fd fd(::openat(cursor.dir.get(), name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError(errno, shown);
  if (::fstat(fd.get(), &info) != 0) throw FileError(errno, shown);
  if (S_ISDIR(info.st_mode)) throw FileError(EISDIR, shown);
  if (!S_ISREG(info.st_mode)) throw NotRegularFile(shown);
  return FileReader(fd.release(), shown, static_cast<std::size_t>(info.st_size));
}

void StoreRoot::WriteAtomic(std::string_view path, ByteView data) const {
  RootWalk walk(*this, path);
  Cursor cursor = walk.AtRoot();
  std::string name = walk.Resolve(cursor, path);
  walk.FollowFinal(cursor, name);
  const std::string& shown = walk.shown();
  // A file cannot be made at a directory's name, whether it exists or not.
  if (name.empty()) throw FileError(EISDIR, shown);
  walk.CreateMissing(cursor);
  int dir = cursor.dir.get();

  struct stat existing;
  bool replaces_file = false;
  if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) throw FileError(EISDIR, shown);
    replaces_file = S_ISREG(existing.st_mode);
  } else if (errno != ENOENT) {
    throw FileError(errno, shown);
  }

  std::string temp;
  Fd file;
  for (int attempt = 0; attempt < kTempNameAttempts && file.get() < 0; ++attempt) {
    temp = TempName();
    // 0666 under the umask, as any new file of the process gets.
    file =
        Fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0 && errno != EEXIST) throw FileError(errno, shown);
  }
  if (file.get() < 0) throw FileError(EEXIST, shown);

  int error = 0;
  if (replaces_file && ::fchmod(file.get(), existing.st_mode & 07777) != 0) error = errno;
  if (error == 0) error = WriteAll(file.get(), data);
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  if (error == 0 && file.Close() != 0) error = errno;
  if (error == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    throw FileError(error, shown);
  }
  SyncDirectory(dir);
}

bool StoreRoot::Remove(std::string_view path) const {
  RootWalk walk(*this, path);
  Cursor cursor = walk.AtRoot();
  std::string name = walk.Resolve(cursor, path);
  if (!cursor.missing.empty() || cursor.went_missing) return false;
  if (name.empty()) throw FileError(EISDIR, walk.shown());
  if (::unlinkat(cursor.dir.get(), name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  throw FileError(errno, walk.shown());
}

Containment StoreRoot::Check(std::string_view path, FinalLink final_link) const {
  try {
    RootWalk walk(*this, path);
    Cursor cursor = walk.AtRoot();
    std::string name = walk.Resolve(cursor, path);
    if (final_link == FinalLink::kFollow) walk.FollowFinal(cursor, name);
  } catch (const OutsideRoot&) {
    return Containment::kOutside;
  } catch (const FileError&) {
    // Not this check's to report: the operation meets it again.
  }
  return Containment::kInside;
}

}  // namespace vimzo::store
