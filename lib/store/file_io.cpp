#include "lib/store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "lib/codec/hex.h"
#include "lib/crypto/random.h"
#include "lib/store/file_error.h"
#include "lib/store/path.h"

namespace vimzo::store {
namespace {

// Attempts at a fresh temporary name before giving up; a clash of 64 random
// bits means something else is wrong.
constexpr int kTempNameAttempts = 8;
// One read(2)/write(2) moves at most this much (Linux caps it just below 2 GiB).
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // close(2) whose failure the caller must see (a deferred write error).
  int Close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::string TempPathBeside(const std::string& directory) {
  std::array<std::uint8_t, 8> suffix;
  crypto::FillRandom(suffix);
  return JoinPath(directory, ".ofs-" + codec::HexLower(suffix) + ".tmp");
}

// Returns 0 or the errno of the failed write(2).
int WriteAll(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), std::min(data.size(), kMaxChunk));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

// Makes the rename durable. Best effort: the new content is already in
// place, and some file systems cannot sync a directory at all.
void SyncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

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

FileReader::FileReader(const std::string& path) : fd_(-1), path_(path), size_(0) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw FileError(errno, path);
  struct stat info;
  int error = 0;
  if (::fstat(fd_, &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    error = EISDIR;
  }
  if (error != 0) {
    ::close(fd_);
    throw FileError(error, path);
  }
  size_ = S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
}

FileReader::~FileReader() { ::close(fd_); }

std::size_t FileReader::ReadInto(MutableByteView out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t got = ::read(fd_, out.data() + filled, std::min(out.size() - filled, kMaxChunk));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path_);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

Bytes FileReader::ReadRest() {
  Bytes rest;
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    std::size_t at = rest.size();
    rest.resize(at + kChunk);
    std::size_t got = ReadInto(MutableByteView(rest).subspan(at));
    rest.resize(at + got);
    if (got < kChunk) return rest;
  }
}

Bytes ReadWholeFile(const std::string& path) {
  FileReader reader(path);
  Bytes data(reader.size());
  data.resize(reader.ReadInto(data));
  if (data.size() == reader.size()) {
    Bytes rest = reader.ReadRest();
    data.insert(data.end(), rest.begin(), rest.end());
  }
  return data;
}

void WriteFileAtomic(const std::string& path, ByteView data) {
  struct stat existing;
  bool replaces_file = false;
  if (::lstat(path.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) throw FileError(EISDIR, path);
    replaces_file = S_ISREG(existing.st_mode);
  } else if (errno == ENOENT) {
    MakeDirectories(ParentDirectory(path));
  } else {
    throw FileError(errno, path);
  }

  std::string directory = ParentDirectory(path);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    temp = TempPathBeside(directory);
    // 0666 under the umask, as any new file of the process gets.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throw FileError(errno, path);
  }
  if (fd < 0) throw FileError(EEXIST, path);

  FileDescriptor file(fd);
  int error = 0;
  if (replaces_file && ::fchmod(fd, existing.st_mode & 07777) != 0) error = errno;
  if (error == 0) error = WriteAll(fd, data);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (error == 0 && file.Close() != 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    throw FileError(error, path);
  }
  SyncDirectory(directory);
}

bool RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw FileError(errno, path);
}

}  // namespace vimzo::store
