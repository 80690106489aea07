// Path arithmetic of the obfuscating store: names cut from a digest text, and
// the containment check that keeps caller-named paths inside the store root.
// Paths are POSIX byte strings in the host's file-system encoding.
#ifndef VIMZO_LIB_STORE_PATH_H_
#define VIMZO_LIB_STORE_PATH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vimzo::store {

// Cuts `text` from its start into consecutive pieces of `piece_length` bytes
// (the last one is the shorter remainder when the length does not divide) and
// keeps the first `depth` of them, the way a slice [:depth] would: a negative
// depth drops that many from the end. A piece_length below 1 yields nothing.
std::vector<std::string_view> CutIntoPieces(std::string_view text, std::int64_t piece_length,
                                            std::int64_t depth);

// The pieces as one relative path ("a/b/c"); empty for no pieces.
std::string JoinComponents(const std::vector<std::string_view>& pieces);

// `base` joined with `relative` as os.path.join does: an absolute `relative`
// replaces `base`, an empty one leaves `base` as it is.
std::string JoinPath(std::string_view base, std::string_view relative);

// The directory that holds `path`'s last component: "." for a bare name, "/"
// for a name at the top. Trailing slashes are not components.
std::string ParentDirectory(std::string_view path);

// realpath(3): the absolute canonical form of an existing path. Throws
// FileError.
std::string Canonical(const std::string& path);

// What a caller-named path resolves to under a root.
enum class FinalLink {
  kFollow,  // the entry that opening the path reaches (a write goes through a link)
  kKeep,    // the entry itself, a symbolic link included (what unlink removes)
};

enum class Containment { kInside, kAbsolute, kOutside };

struct Resolved {
  Containment containment;
  // The absolute, canonical path of the entry: every symbolic link resolved
  // (the last one too under kFollow), "." and ".." taken away. Set only when
  // the entry lies inside the root.
  std::string path;
};

// Resolves `relative` under `root`. Links are resolved as far as the entries
// exist; the rest is normalised lexically, so a ".." under a directory that is
// not there yet counts as climbing out. The root itself counts as inside.
// Throws FileError when the file system refuses a lookup (for instance a
// loop of links).
Resolved ResolveUnderRoot(const std::string& root, const std::string& relative,
                          FinalLink final_link);

}  // namespace vimzo::store

#endif  // VIMZO_LIB_STORE_PATH_H_
