#include "lib/store/path.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "lib/store/file_error.h"

namespace vimzo::store {
namespace {

std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Appends `parts` to the absolute `base`, taking "." and ".." lexically.
std::string AppendLexically(std::string base, const std::vector<std::string_view>& parts,
                            std::size_t from) {
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    if (parts[i] == "..") {
      std::size_t slash = base.rfind('/');
      base.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (base.back() != '/') base.push_back('/');
    base.append(parts[i]);
  }
  return base;
}

// Like realpath(3), but a tail that does not exist yet is appended lexically
// to the canonical form of the longest prefix that does.
//
// A prefix resolves only when every shorter one does, so the longest one is
// found by galloping down from the whole path and then halving: a few
// realpath calls, where a step-by-step search would make one per missing
// component, each walking the whole path again (minutes for a deep root and
// a deep missing tail).
std::string ResolveExisting(const std::string& path) {
  std::vector<std::string_view> parts = SplitComponents(path);
  bool absolute = !path.empty() && path.front() == '/';
  auto prefix_of = [&](std::size_t keep) {
    std::string prefix = absolute ? "/" : ".";
    for (std::size_t i = 0; i < keep; ++i) prefix = JoinPath(prefix, parts[i]);
    return prefix;
  };
  char resolved[PATH_MAX];
  std::string best;
  // Whether the first `keep` components resolve; any failure but a missing
  // entry is the caller's error.
  auto resolves = [&](std::size_t keep) {
    std::string prefix = prefix_of(keep);
    if (realpath(prefix.c_str(), resolved) != nullptr) {
      best = resolved;
      return true;
    }
    if (errno != ENOENT && errno != ENOTDIR) throw FileError(errno, prefix);
    return false;
  };

  std::size_t missing = parts.size();  // the shortest prefix known not to resolve
  if (resolves(missing)) return best;
  std::size_t found = 0;  // the longest prefix known to resolve
  for (std::size_t step = 1;; step *= 2) {
    std::size_t probe = missing > step ? missing - step : 0;
    if (resolves(probe)) {
      found = probe;
      break;
    }
    missing = probe;
    // Even "/" or "." could not be resolved: nothing sensible to fall back on.
    if (probe == 0) throw FileError(ENOENT, path);
  }
  std::string found_path = best;
  while (missing - found > 1) {
    std::size_t middle = found + (missing - found) / 2;
    if (resolves(middle)) {
      found = middle;
      found_path = best;
    } else {
      missing = middle;
    }
  }
  return AppendLexically(found_path, parts, found);
}

bool IsInside(const std::string& path, const std::string& root) {
  if (path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

}  // namespace

std::vector<std::string_view> CutIntoPieces(std::string_view text, std::int64_t piece_length,
                                            std::int64_t depth) {
  std::vector<std::string_view> pieces;
  if (piece_length < 1) return pieces;
  std::size_t step = static_cast<std::size_t>(piece_length);
  for (std::size_t at = 0; at < text.size(); at += step) {
    pieces.push_back(text.substr(at, step));
    if (step >= text.size() - at) break;
  }
  std::int64_t count = static_cast<std::int64_t>(pieces.size());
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
  std::string joined(base);
  if (joined.back() != '/') joined.push_back('/');
  joined.append(relative);
  return joined;
}

std::string ParentDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) throw FileError(errno, path);
  return resolved;
}

Resolved ResolveUnderRoot(const std::string& root, const std::string& relative,
                          FinalLink final_link) {
  if (!relative.empty() && relative.front() == '/') return {Containment::kAbsolute, {}};
  std::string canonical_root = ResolveExisting(root.empty() ? std::string(".") : root);
  std::string full = JoinPath(root.empty() ? "." : root, relative);

  std::string target;
  std::vector<std::string_view> parts = SplitComponents(relative);
  std::string_view name = parts.empty() ? std::string_view() : parts.back();
  bool names_entry = !parts.empty() && name != "." && name != ".." && relative.back() != '/';
  if (final_link == FinalLink::kKeep && names_entry) {
    // Resolve everything above the entry, but not the entry itself.
    std::string parent = full.substr(0, full.size() - name.size());
    target = AppendLexically(ResolveExisting(parent), {name}, 0);
  } else {
    target = ResolveExisting(full);
  }
  if (!IsInside(target, canonical_root)) return {Containment::kOutside, {}};
  return {Containment::kInside, std::move(target)};
}

}  // namespace vimzo::store
