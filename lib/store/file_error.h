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
  FileError(int error_number, std::string path);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vimzo::store

#endif  // VIMZO_LIB_STORE_FILE_ERROR_H_
