// Whole-file I/O of the obfuscating store. Every failure is a FileError with
// the errno the system reported and the path it concerns.
//
// Blobs are reached only through StoreRoot, which holds the root open and
// walks each path from that descriptor one component at a time, never
// following a link by name: a link is read and its target walked the same
// way, so that nothing swapped into the tree meanwhile (a link for a
// directory, say) can lead an operation out of the root.
#ifndef VIMZO_LIB_STORE_FILE_IO_H_
#define VIMZO_LIB_STORE_FILE_IO_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/bytes.h"
#include "lib/store/path.h"

namespace vimzo::store {

// True when any entry stands at `path`, a dangling symbolic link included:
// such a path is not free for a new blob.
bool Exists(const std::string& path);

// Creates the directory `path` with every missing parent; a directory (or a
// link to one) already there is fine. Throws FileError naming the directory
// that could not be made (EEXIST when something else stands there). For the
// root itself, which the caller configures and trusts.
void MakeDirectories(const std::string& path);

// Reads one regular file whole, in two steps so that a caller can size the
// destination buffer from size() before the (long) read. The read is bounded
// by that size: a file that grows meanwhile gives its first size() bytes.
class FileReader {
 public:
  ~FileReader();
  FileReader(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  FileReader& operator=(FileReader&&) = delete;

  // The file's size when it was opened.
  std::size_t size() const { return size_; }
  // Fills `out` from the current position; returns fewer bytes than asked
  // only at the end of the file.
  std::size_t ReadInto(MutableByteView out);
  // Everything up to size(); less if the file shrank meanwhile.
  Bytes ReadAll();

 private:
  friend class StoreRoot;
  FileReader(int fd, std::string path, std::size_t size);

  int fd_;
  std::string path_;
  std::size_t size_;
};

// How a final link of a path is taken.
enum class FinalLink {
  kFollow,  // to its target, when that exists inside the root (reads, writes)
  kKeep,    // as the entry itself (what a removal takes away)
};

// The root of a store, held open. Every `path` is relative to the root, or
// absolute and under the root's text as given or canonical (the form the
// store hands out). Links inside the tree are followed wherever their target
// lies inside the root; a path that leads out of it throws OutsideRoot. A
// path ending in "/", "." or ".." names a directory, as it does for the
// system. Errors name JoinPath(root, path).
class StoreRoot {
 public:
  explicit StoreRoot(std::string root);  // the directory must exist
  ~StoreRoot();
  StoreRoot(const StoreRoot&) = delete;
  StoreRoot& operator=(const StoreRoot&) = delete;

  // Opens a regular file for reading without blocking on anything else:
  // ENOENT when missing, EISDIR for a directory, NotRegularFile otherwise.
  FileReader Open(std::string_view path) const;

  // Makes `data` the whole content of the file at `path`, atomically: the
  // bytes go to a fresh temporary file in the same directory, which is
  // flushed to disk and then renamed over the entry. A failure at any step
  // removes the temporary file and leaves whatever stood there untouched.
  // Missing parent directories are created first. A directory at `path` is
  // refused (EISDIR) before anything is written. A file that is replaced
  // keeps its permission bits. A final link is written through when its
  // target exists inside the root, and replaced when its target is missing.
  void WriteAtomic(std::string_view path, ByteView data) const;

  // Removes the file (or link, never followed) at `path`; false when nothing
  // was there. A directory is never removed (EISDIR).
  bool Remove(std::string_view path) const;

  // Whether `path` stays inside the root, by the rules above, without
  // changing anything. Other failures are left for the operation to report.
  Containment Check(std::string_view path, FinalLink final_link) const;

  const std::string& path() const { return root_; }

 private:
  friend class RootWalk;
  std::string root_;
  int fd_;
};

}  // namespace vimzo::store

#endif  // VIMZO_LIB_STORE_FILE_IO_H_
