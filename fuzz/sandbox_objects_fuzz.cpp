// The object store's Range parser and path confinement. The input is three
// parts: a line with the object's size in decimal, a line with the Range
// header, and the object path (the rest). A range handed out lies inside
// the object; a file handed out is a strict descendant of the root whose
// components are exactly the path's segments, none of them "." or "..".
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "sandbox/objects.h"

namespace {

namespace sandbox = vimzo::sandbox;
namespace fs = std::filesystem;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string_view NextLine(std::string_view& input) {
  const auto end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return line;
}

void CheckRange(std::string_view header, std::uint64_t size) {
  const sandbox::RangeRequest r = sandbox::ParseRange(header, size);
  using Kind = sandbox::RangeRequest::Kind;
  Check((r.kind == Kind::kWhole) == header.empty());
  if (r.kind == Kind::kPart) {
    Check(size > 0);
    Check(r.range.first <= r.range.last);
    Check(r.range.last < size);
    Check(header.substr(0, 6) == "bytes=");
  }
}

void CheckPath(std::string_view object_path) {
  const fs::path root = "/srv/objects/data";
  const auto file = sandbox::ObjectFile(root, object_path);
  bool unsafe = object_path.empty() || object_path.find('\0') != std::string_view::npos;
  for (std::string_view rest = object_path; !unsafe;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    unsafe = segment.empty() || segment == "." || segment == "..";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (unsafe) Check(!file);
  if (!file) return;

  // Component by component: the root first, then exactly the segments.
  auto it = file->begin();
  for (const auto& part : root) {
    Check(it != file->end() && *it == part);
    ++it;
  }
  Check(it != file->end());
  std::string joined;
  for (; it != file->end(); ++it) {
    const std::string part = it->string();
    Check(!part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos);
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  Check(joined == object_path);
  const fs::path relative = file->lexically_normal().lexically_relative(root);
  Check(!relative.empty() && *relative.begin() != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view size_line = NextLine(input);
  std::uint64_t object_size = size_line.size();
  std::from_chars(size_line.data(), size_line.data() + size_line.size(), object_size);
  const std::string_view header = NextLine(input);
  CheckRange(header, object_size);
  CheckPath(input);
  return 0;
}
