/*
 * Constructors for the store's file errors: each hands IoError an errno and a message and keeps
 * the path; both subclasses fix the errno at EPERM.
 */
#include "lib/store/file_error.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace vimzo::store {

FileError::FileError(int error_number, std::string path)
    : IoError(std::strerror(error_number), error_number), path_(std::move(path)) {}

FileError::FileError(int error_number, std::string path, const std::string& message)
    : IoError(message, error_number), path_(std::move(path)) {}

// Both subclasses share EPERM, so only their type or text tells them apart.
OutsideRoot::OutsideRoot(std::string path)
    : FileError(EPERM, std::move(path), "Path leads out of the store root") {}

NotRegularFile::NotRegularFile(std::string path)
    : FileError(EPERM, std::move(path), "Not a regular file") {}

}  // namespace vimzo::store
