// The object store: whole objects as files under one directory, with
// confined paths and single byte ranges.
#ifndef VIMZO_SANDBOX_OBJECTS_H_
#define VIMZO_SANDBOX_OBJECTS_H_

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/store/fd.h"

namespace vimzo::sandbox {

inline constexpr std::uint64_t kObjectSizeLimit = std::uint64_t{1} << 30;
// What the objects stored and the uploads under way may take together.
inline constexpr std::uint64_t kDefaultMaxObjectBytes = std::uint64_t{16} << 30;
// Uploads are written to files named with this prefix in the incoming folder.
inline constexpr char kPartialUploadPrefix[] = "upload-";

// The file of an object path ("a/b/c"), or nullopt for a path that could
// leave the directory or name it: empty, absolute, with empty, "." or ".."
// segments, NUL bytes, or overlong names.
std::optional<std::filesystem::path> ObjectFile(const std::filesystem::path& root,
                                                std::string_view object_path);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// What a "Range" header asks of an object of `size` bytes.
struct RangeRequest {
  enum class Kind { kWhole, kPart, kUnsatisfiable } kind = Kind::kWhole;
  ByteRange range;
};

// No header: the whole object. One "bytes=a-b" (b clamped to the end, even
// past what a number holds), "bytes=a-" or "bytes=-n" within the object:
// that part. Anything else
// (several ranges, other units, a start past the end, garbage) is
// unsatisfiable, as the HTTP layer below us treats it too.
RangeRequest ParseRange(std::string_view header, std::uint64_t size);

class ObjectRoot;

// What became of opening, writing or storing an object.
enum class ObjectOutcome {
  kOk,
  kBadPath,        // ObjectFile refuses the path
  kNotFound,       // no object there (reading)
  kClash,          // a file where a directory is needed, or the reverse
  kFull,           // the upload would take the objects past their quota
  kStorageFailed,  // the file system failed us (full, read-only, I/O error)
};

// One object being uploaded. Its bytes go to a private file in incoming/
// that Commit renames into place, so a reader never sees half an object and
// an upload that fails or is dropped leaves the stored object as it was.
// Its bytes beyond the size of the object it replaces are claimed from the
// root's quota before they are written: all of a declared `length` at once,
// so that an upload that cannot fit is refused (kFull) before any of it is
// read or anything is made on disk; a body of unknown length as it comes.
class ObjectUpload {
 public:
  ObjectUpload(ObjectRoot& root, std::string_view object_path,
               std::optional<std::uint64_t> length = std::nullopt);
  ~ObjectUpload();  // removes the file and returns the claim unless it was committed
  ObjectUpload(const ObjectUpload&) = delete;
  ObjectUpload& operator=(const ObjectUpload&) = delete;

  // kOk while the upload can go on.
  ObjectOutcome outcome() const { return outcome_; }
  // False once a write failed; the outcome says kStorageFailed or kFull then.
  bool Write(std::string_view bytes);
  ObjectOutcome Commit();

 private:
  // Claims what `total` bytes in all need of the quota; false (kFull) when
  // they would pass it.
  bool Claim(std::uint64_t total);

  ObjectRoot& root_;
  std::filesystem::path target_;
  std::string temp_;
  store::Fd fd_;
  std::uint64_t replaces_ = 0;  // the size of the object there when the upload began
  std::uint64_t written_ = 0;
  std::uint64_t claimed_ = 0;
  ObjectOutcome outcome_ = ObjectOutcome::kOk;
};

// One stored object opened for reading: the same bytes to the end, even when
// an upload replaces the object meanwhile.
class ObjectReader {
 public:
  ObjectReader(const ObjectRoot& root, std::string_view object_path);
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // kOk, kBadPath or kNotFound.
  ObjectOutcome outcome() const { return outcome_; }
  std::uint64_t size() const { return size_; }
  // Up to `size` bytes from `offset` into `out`; 0 at the end or on failure.
  std::size_t Read(std::uint64_t offset, char* out, std::size_t size);

 private:
  store::Fd fd_;
  std::uint64_t size_ = 0;
  ObjectOutcome outcome_ = ObjectOutcome::kOk;
};

// Removes the partial uploads a crash left in `incoming`: regular files of
// this user named with kPartialUploadPrefix, directly in it. Links (followed
// neither as `incoming` nor inside it), folders and other names stay.
// Returns how many were removed.
std::size_t RemovePartialUploads(const std::filesystem::path& incoming);

// The directory that holds the objects: beside the database, named after
// its path (resolved, as the store opens it), or a private temporary one
// that is removed with this object. Objects live in data/; uploads are
// written in incoming/ and renamed into place when complete, so no object
// name can collide with a half-written file. Setting it up removes the
// partial uploads that a crash left behind and counts the bytes of the
// objects, which uploads then keep up to date: the objects and what uploads
// under way claimed stay within `max_bytes` together, but for replacements
// that shrink what is stored.
class ObjectRoot {
 public:
  explicit ObjectRoot(const std::string& database_path,
                      std::uint64_t max_bytes = kDefaultMaxObjectBytes);
  ~ObjectRoot();
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path data() const { return path_ / "data"; }
  std::filesystem::path incoming() const { return path_ / "incoming"; }
  // The bytes of the objects stored.
  std::uint64_t stored();

 private:
  friend class ObjectUpload;
  // False when `bytes` more would pass the quota.
  bool Claim(std::uint64_t bytes);
  void Unclaim(std::uint64_t bytes);
  // Renames an upload of `size` bytes into place, counting what it replaces;
  // its claim goes once it is stored. kFull when the object it replaces
  // shrank or went meanwhile and the rest no longer fits.
  ObjectOutcome Place(const std::string& temp, const std::filesystem::path& target,
                      std::uint64_t size, std::uint64_t& claimed);

  std::filesystem::path path_;
  bool temporary_ = false;
  std::mutex mutex_;
  std::uint64_t max_bytes_;
  std::uint64_t stored_ = 0;
  std::uint64_t claimed_ = 0;
};

}  // namespace vimzo::sandbox

#endif  // VIMZO_SANDBOX_OBJECTS_H_
