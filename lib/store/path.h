// Path arithmetic of the obfuscating store: names cut from a digest text and
// joined into paths. Paths are POSIX byte strings in the host's file-system
// encoding.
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

// The non-empty components between slashes ("a//b/" gives "a", "b").
std::vector<std::string_view> SplitComponents(std::string_view path);

// True when `path` names a directory by its form alone: empty, ending in a
// slash, or ending in "." or "..".
bool NamesDirectory(std::string_view path);

// realpath(3): the absolute canonical form of an existing path. Throws
// FileError.
std::string Canonical(const std::string& path);

// Whether a path stays inside a store root.
enum class Containment { kInside, kOutside };

}  // namespace vimzo::store

#endif  // VIMZO_LIB_STORE_PATH_H_
