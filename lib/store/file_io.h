// Whole-file I/O of the obfuscating store. Every failure is a FileError with
// the errno the system reported and the path it concerns.
#ifndef VIMZO_LIB_STORE_FILE_IO_H_
#define VIMZO_LIB_STORE_FILE_IO_H_

#include <cstddef>
#include <string>

#include "lib/bytes.h"

namespace vimzo::store {

// True when any entry stands at `path`, a dangling symbolic link included:
// such a path is not free for a new blob.
bool Exists(const std::string& path);

// Creates the directory `path` with every missing parent; a directory (or a
// link to one) already there is fine. Throws FileError naming the directory
// that could not be made (EEXIST when something else stands there).
void MakeDirectories(const std::string& path);

// Reads one file whole, in two steps so that a caller can size the
// destination buffer from size() before the (long) read.
class FileReader {
 public:
  explicit FileReader(const std::string& path);  // EISDIR for a directory
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The file's size when it was opened.
  std::size_t size() const { return size_; }
  // Fills `out` from the current position; returns fewer bytes than asked
  // only at the end of the file.
  std::size_t ReadInto(MutableByteView out);
  // Everything from the current position to the end of the file, for a file
  // that grew after it was opened.
  Bytes ReadRest();

 private:
  int fd_;
  std::string path_;
  std::size_t size_;
};

Bytes ReadWholeFile(const std::string& path);

// Makes `data` the whole content of the file at `path`, atomically: the bytes
// go to a fresh temporary file in the same directory, which is flushed to
// disk and then renamed over `path`. A failure at any step removes the
// temporary file and leaves whatever stood at `path` untouched. Missing parent
// directories are created first. A directory at `path` is refused (EISDIR)
// before anything is written. A file that is replaced keeps its permission
// bits; a link at `path` is replaced, not followed.
void WriteFileAtomic(const std::string& path, ByteView data);

// Removes the file (or link) at `path`; false when nothing was there. A
// directory is never removed (EISDIR).
bool RemoveFile(const std::string& path);

}  // namespace vimzo::store

#endif  // VIMZO_LIB_STORE_FILE_IO_H_
