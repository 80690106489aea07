// The one error kind of the store's file operations: an errno together with
// the path it concerns, so bindings can raise what the host's own file
// functions would (OSError subclasses carrying errno and filename).
#ifndef VIMZO_LIB_STORE_FILE_ERROR_H_
#define VIMZO_LIB_STORE_FILE_ERROR_H_

#include <string>

#include "lib/error.h"

namespace vimzo::store {

class FileError : public IoError {
 public:
  // The message is the system's text for the errno.
  FileError(int error_number, std::string path);
  // A failure the store decides itself, with its own text.
  FileError(int error_number, std::string path, const std::string& message);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The path leads out of the store's root (through "..", a link, or a tree
// that changed while it was walked). EPERM: the store does not permit it.
class OutsideRoot : public FileError {
 public:
  explicit OutsideRoot(std::string path);
};

// Something other than a regular file stands where a blob is read (a FIFO,
// a device, a socket). EPERM: reading it could block or never end.
class NotRegularFile : public FileError {
 public:
  explicit NotRegularFile(std::string path);
};

}  // namespace vimzo::store

#endif  // VIMZO_LIB_STORE_FILE_ERROR_H_
