#include "lib/store/file_error.h"

#include <cstring>
#include <utility>

namespace vimzo::store {

FileError::FileError(int error_number, std::string path)
    : IoError(std::strerror(error_number), error_number), path_(std::move(path)) {}

}  // namespace vimzo::store
