/*
 * Maps object paths to files under the root's data folder, reads a single Range header, and moves
 * object bytes in and out. An ObjectUpload claims quota from its ObjectRoot, writes into a
 * temporary file in incoming/, and Commit has Place rename that file over the target under the
 * root's mutex, adjusting stored_ and claimed_. The destructor unlinks an uncommitted temporary
 * file and returns whatever claim is left. ObjectReader keeps one descriptor open and reads it at
 * caller-given offsets. The ObjectRoot constructor clears leftover partial uploads and sums the
 * sizes of the files in data/ before any upload can run.
 */
#include "sandbox/objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "lib/bytes.h"

namespace vimzo::sandbox {
namespace {

constexpr std::size_t kMaxSegment = 255;
constexpr std::size_t kMaxPath = 1024;

// A decimal number; one too big to hold is the largest that is, which no
// object reaches.
std::optional<std::uint64_t> Number(std::string_view text) {
  // Signs, spaces, a leading "+" and empty text are refused here, so from_chars only ever sees
  // digits.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For example, twenty nines exceed 2^64-1, so they become the maximum instead of being refused.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The size of the regular file at `file`, links not followed; 0 for none.
std::uint64_t FileSize(const char* file) {
  struct stat st;
  // lstat does not follow a link, so a link to a large file, a directory or a missing name all
  // count 0.
  if (lstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::optional<std::filesystem::path> ObjectFile(const std::filesystem::path& root,
                                                std::string_view object_path) {
  if (object_path.empty() || object_path.size() > kMaxPath) return std::nullopt;
  std::filesystem::path file = root;
  std::size_t at = 0;
  while (true) {
    // When no slash is left, slash - at wraps around and substr takes the rest. For "a/b", the
    // loop takes "a", then "b".
    const auto slash = object_path.find('/', at);
    const std::string_view segment = object_path.substr(at, slash - at);
    // A leading slash ("/a") or a trailing one ("a/") yields an empty segment, so absolute paths
    // are refused here.
    if (segment.empty() || segment == "." || segment == ".." || segment.size() > kMaxSegment ||
        segment.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    // Each segment is non-empty and has no slash, so appending it can never replace or climb out
    // of root.
    file /= std::string(segment);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return file;
}

RangeRequest ParseRange(std::string_view header, std::uint64_t size) {
  RangeRequest request;
  // With no header, the result keeps the default kind, kWhole.
  if (header.empty()) return request;
  // From here on, every early return reports kUnsatisfiable.
  request.kind = RangeRequest::Kind::kUnsatisfiable;
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return request;
  const std::string_view spec = header.substr(kUnit.size());
  const auto dash = spec.find('-');
  // Several ranges fail further down: "bytes=0-1,3-4" leaves "1,3-4" as the last part, which
  // Number rejects.
  if (dash == std::string_view::npos) return request;
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    // A suffix: the last n bytes.
    const auto n = Number(last_text);
    if (!n || *n == 0 || size == 0) return request;
    request.kind = RangeRequest::Kind::kPart;
    // For a 10-byte object, "bytes=-3" gives {7,9} and "bytes=-20" gives {0,9}.
    request.range = {*n >= size ? 0 : size - *n, size - 1};
    return request;
  }
  const auto first = Number(first_text);
  // For a 10-byte object, "bytes=10-" is refused; for an empty object, every "a-" form is refused.
  if (!first || *first >= size) return request;
  std::uint64_t last = size - 1;
  if (!last_text.empty()) {
    const auto parsed = Number(last_text);
    if (!parsed || *parsed < *first) return request;
    // For a 10-byte object, "bytes=2-99" gives {2,9}. A last value that overflows arrives as the
    // maximum and is clamped the same way.
    last = std::min(last, *parsed);
  }
  request.kind = RangeRequest::Kind::kPart;
  request.range = {*first, last};
  return request;
}

ObjectUpload::ObjectUpload(ObjectRoot& root, std::string_view object_path,
                           std::optional<std::uint64_t> length)
    : root_(root) {
  const auto file = ObjectFile(root.data(), object_path);
  if (!file) {
    outcome_ = ObjectOutcome::kBadPath;
    return;
  }
  target_ = *file;
  // The size of the object being replaced is read before claiming, so only the growth beyond it is
  // taken from the quota.
  replaces_ = FileSize(target_.c_str());
  // With a declared length, a kFull refusal happens here, before any directory or file is made.
  if (length && !Claim(*length)) return;
  std::error_code ec;
  std::filesystem::create_directories(target_.parent_path(), ec);
  if (ec) {
    // A file on the way where a directory must be is the client's clash.
    const bool clash = ec == std::errc::not_a_directory || ec == std::errc::file_exists;
    outcome_ = clash ? ObjectOutcome::kClash : ObjectOutcome::kStorageFailed;
    return;
  }
  // A directory already sitting at the object's own name also counts as a clash.
  if (std::filesystem::is_directory(target_, ec)) {
    outcome_ = ObjectOutcome::kClash;
    return;
  }
  temp_ = (root.incoming() / (std::string(kPartialUploadPrefix) + "XXXXXX")).string();
  // mkostemp rewrites the XXXXXX in temp_'s own buffer with a unique name and creates the file
  // exclusively.
  fd_ = store::Fd(mkostemp(temp_.data(), O_CLOEXEC));
  if (!fd_) {
    // The pattern is cleared so that the destructor does not unlink a name that was never created.
    temp_.clear();
    outcome_ = ObjectOutcome::kStorageFailed;
  }
}

ObjectUpload::~ObjectUpload() {
  if (!temp_.empty()) unlink(temp_.c_str());
  if (claimed_ > 0) root_.Unclaim(claimed_);
}

bool ObjectUpload::Claim(std::uint64_t total) {
  // For example, replacing a 100-byte object with 150 bytes needs 50. If 30 are already claimed,
  // only 20 more are asked of the root. A total at or below the replaced size needs nothing.
  const std::uint64_t needed = total > replaces_ ? total - replaces_ : 0;
  if (needed <= claimed_) return true;
  if (!root_.Claim(needed - claimed_)) {
    outcome_ = ObjectOutcome::kFull;
    return false;
  }
  claimed_ = needed;
  return true;
}

bool ObjectUpload::Write(std::string_view bytes) {
  // The claim grows with the bytes written. When a declared length was claimed up front, the root
  // is asked again only if the body runs past it.
  if (outcome_ != ObjectOutcome::kOk || !fd_ || !Claim(written_ + bytes.size())) return false;
  if (store::WriteAll(fd_.get(), AsBytes(bytes)) != 0) {
    outcome_ = ObjectOutcome::kStorageFailed;
    return false;
  }
  written_ += bytes.size();
  return true;
}

ObjectOutcome ObjectUpload::Commit() {
  if (outcome_ != ObjectOutcome::kOk || !fd_) return outcome_;
  // A failure reported by close counts as a storage failure, and the temporary file stays for the
  // destructor to remove.
  if (fd_.Close() != 0) return outcome_ = ObjectOutcome::kStorageFailed;
  // Place zeroes claimed_ on success, through its reference, so the destructor then returns no
  // claim.
  outcome_ = root_.Place(temp_, target_, written_, claimed_);
  // After the rename the temporary name no longer exists, so it is cleared and the destructor does
  // not unlink it.
  if (outcome_ == ObjectOutcome::kOk) temp_.clear();
  return outcome_;
}

ObjectReader::ObjectReader(const ObjectRoot& root, std::string_view object_path) {
  const auto file = ObjectFile(root.data(), object_path);
  if (!file) {
    outcome_ = ObjectOutcome::kBadPath;
    return;
  }
  // Non-blocking, so that a FIFO put there by hand cannot stall the server.
  fd_ = store::Fd(open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  // Missing names, directories, FIFOs and other non-regular files all read as kNotFound.
  if (!fd_ || fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    outcome_ = ObjectOutcome::kNotFound;
    return;
  }
  // The size is fixed at opening; reads past it return 0.
  size_ = static_cast<std::uint64_t>(st.st_size);
}

std::size_t ObjectReader::Read(std::uint64_t offset, char* out, std::size_t size) {
  if (outcome_ != ObjectOutcome::kOk) return 0;
  while (true) {
    // pread leaves the descriptor's offset alone, so the reads need no shared position. An
    // interrupted read is retried, and any other error yields 0.
    const ssize_t n = pread(fd_.get(), out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
}

std::size_t RemovePartialUploads(const std::filesystem::path& incoming) {
  // Everything below goes through the folder's descriptor, so a name swapped
  // for a link midway is at worst unlinked itself, never followed.
  store::Fd owned(open(incoming.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!owned) return 0;
  DIR* dir = fdopendir(owned.get());
  if (dir == nullptr) return 0;
  // Releasing it stops owned from closing the descriptor that dir now owns.
  const int fd = owned.release();  // closedir closes it
  // Names first, removal after: unlinking while reading a folder may skip entries.
  const std::string_view prefix = kPartialUploadPrefix;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    struct stat st;
    // Only regular files owned by the effective user are removed, each name resolved relative to
    // the folder's descriptor.
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid() && unlinkat(fd, name.c_str(), 0) == 0) {
      ++removed;
    }
  }
  closedir(dir);
  return removed;
}

ObjectRoot::ObjectRoot(const std::string& database_path, std::uint64_t max_bytes)
    : max_bytes_(max_bytes) {
  // An empty database path gets a fresh temporary directory, which the destructor removes.
  if (database_path.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vimzo-objects-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      throw std::system_error(errno, std::generic_category(), "cannot make the object directory");
    }
    path_ = pattern;
    temporary_ = true;
  } else {
    path_ = database_path + ".objects";
  }
  std::filesystem::create_directories(data());
  std::filesystem::create_directories(incoming());
  // This runs before the count and before any upload of this root exists, so no live upload's file
  // can be removed.
  RemovePartialUploads(incoming());
  std::error_code ec;
  // Only regular files add to the total, because FileSize uses lstat.
  for (auto it = std::filesystem::recursive_directory_iterator(data(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    stored_ += FileSize(it->path().c_str());
  }
  // A folder that cannot be walked aborts setup rather than starting with a count that is too low.
  if (ec) throw std::system_error(ec, "cannot count the objects in " + data().string());
}

std::uint64_t ObjectRoot::stored() {
  std::lock_guard lock(mutex_);
  return stored_;
}

bool ObjectRoot::Claim(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // The first test covers a total that already exceeds the maximum, so the subtraction cannot
  // wrap. With a maximum of 100, 60 stored and 30 claimed, 10 more bytes fit and 11 do not.
  if (stored_ + claimed_ > max_bytes_ || bytes > max_bytes_ - stored_ - claimed_) return false;
  claimed_ += bytes;
  return true;
}

void ObjectRoot::Unclaim(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Callers pass back only what they claimed, so claimed_ cannot wrap.
  claimed_ -= bytes;
}

ObjectOutcome ObjectRoot::Place(const std::string& temp, const std::filesystem::path& target,
                                std::uint64_t size, std::uint64_t& claimed) {
  // Under the lock, so that what the rename replaces is what was counted.
  std::lock_guard lock(mutex_);
  // Capping at stored_ keeps stored_ - replaced from going below zero.
  const std::uint64_t replaced = std::min(FileSize(target.c_str()), stored_);
  const std::uint64_t others = claimed_ - claimed;
  // The test only runs when the upload outgrows what it replaces plus its own claim. For example,
  // replacing 100 bytes with a claim of 50 and a size of 150 passes unchecked; if the target
  // shrank to 80 meanwhile, the new total is checked against the maximum.
  if (size > replaced + claimed && stored_ - replaced + size + others > max_bytes_) {
    return ObjectOutcome::kFull;
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    // Another upload may have made a directory of the path meanwhile.
    const bool clash = errno == EISDIR || errno == ENOTDIR || errno == ENOTEMPTY || errno == EEXIST;
    return clash ? ObjectOutcome::kClash : ObjectOutcome::kStorageFailed;
  }
  // This upload's claim turns into stored bytes, while the claims of other uploads stay.
  stored_ = stored_ - replaced + size;
  claimed_ = others;
  claimed = 0;
  return ObjectOutcome::kOk;
}

ObjectRoot::~ObjectRoot() {
  // A root beside a database keeps its objects after shutdown.
  if (temporary_) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

}  // namespace vimzo::sandbox
