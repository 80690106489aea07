/*
 * Pure string arithmetic on paths: cutting a digest text into name pieces, joining, taking a
 * parent, splitting and testing the directory form. Only Canonical touches the file system, and
 * returned views point into the caller's text.
 */
#include "lib/store/path.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/store/file_error.h"

namespace vimzo::store {

std::vector<std::string_view> CutIntoPieces(std::string_view text, std::int64_t piece_length,
                                            std::int64_t depth) {
  std::vector<std::string_view> pieces;
  if (piece_length < 1) return pieces;
  std::size_t step = static_cast<std::size_t>(piece_length);
  for (std::size_t at = 0; at < text.size(); at += step) {
    pieces.push_back(text.substr(at, step));
    // Stops once this piece reached the end, so `at += step` is never taken past the text, where a
    // huge step could wrap around.
    if (step >= text.size() - at) break;
  }
  std::int64_t count = static_cast<std::int64_t>(pieces.size());
  // For "abcdefg" cut by 2 (ab, cd, ef, g; count 4): depth 3 keeps ab, cd, ef; depth 9 keeps all
  // four; depth -1 keeps three.
  std::int64_t keep =
      depth >= 0 ? std::min(depth, count) : std::max<std::int64_t>(0, count + depth);
  pieces.resize(static_cast<std::size_t>(keep));
  return pieces;
}

std::string JoinComponents(const std::vector<std::string_view>& pieces) {
  std::string joined;
  for (std::string_view piece : pieces) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(piece);
  }
  return joined;
}

std::string JoinPath(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  if (base.empty() || relative.front() == '/') return std::string(relative);
  // ("root", "a") and ("root/", "a") both give "root/a"; ("root", "/x") gives "/x".
  std::string joined(base);
  if (joined.back() != '/') joined.push_back('/');
  joined.append(relative);
  return joined;
}

std::string ParentDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "a//b/" is searched as "a//b"; the found slash is backed over its run, giving "a", and "//x"
  // gives "/".
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `<=` takes the text after the last slash; empty runs are skipped, so "" and "/" give no
  // components.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool NamesDirectory(std::string_view path) {
  if (path.empty() || path.back() == '/') return true;
  std::string_view last = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  return last == "." || last == "..";
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) throw FileError(errno, path);
  return resolved;
}

}  // namespace vimzo::store
