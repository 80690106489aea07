// The obfuscating file store: blobs as whole files under nested names cut
// from the SHA-384 digest of a seed, so that no name tells what it holds.
// Path arithmetic and file I/O are lib/store's; this module turns Python
// arguments into host paths, keeps the host semantics (attribute errors
// before initialize, OSError subclasses with errno and filename) and logs.
#include <pybind11/pybind11.h>

#include <climits>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "lib/store/file_error.h"
#include "lib/store/file_io.h"
#include "lib/store/path.h"
#include "python/support/buffers.h"
#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/logging.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace {

using vimzo::python::Logger;
using vimzo::python::Raise;
using vimzo::python::RequireBytesLike;
namespace store = vimzo::store;

constexpr long long kMaxFileCreationAttempts = 10;
constexpr long long kMaxFileNameLength = 8;

// Texts with a value in braces are filled by str.format: the value may be a
// path in the host's file-system encoding, which need not be valid UTF-8.
constexpr char kDepthMessage[] = "depth cannot exceed the maximum value: {}";
constexpr char kCreatedMessage[] = "OFS created at {}";
constexpr char kAbsolutePathMessage[] = "path cannot be absolute: {}";
constexpr char kOutsidePathMessage[] = "path cannot leave the OFS root: {}";
constexpr char kNoFreePathMessage[] = "Cannot find a suitable file.";

struct VimzoBurrow {};

// A str, bytes or os.PathLike as the host's file-system bytes; TypeError for
// anything else and ValueError for an embedded NUL, as os functions do.
std::string FsBytes(const py::handle& path) {
  PyObject* converted = nullptr;
  if (PyUnicode_FSConverter(path.ptr(), &converted) == 0) throw py::error_already_set();
  py::object owner = py::reinterpret_steal<py::object>(converted);
  return std::string(PyBytes_AS_STRING(owner.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(owner.ptr())));
}

py::str FsText(const std::string& path) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// operator.index(value), clamped into a long long.
long long IndexClamped(const py::handle& value) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return LLONG_MIN;
  return result;
}

// A finished text as the record's message, with no arguments to format.
void LogText(const Logger& log, vimzo::python::Level level, const py::str& text) {
  log.object().attr("log")(static_cast<int>(level), text);
}

// A ValueError whose text may hold any host path (Raise takes UTF-8 only).
[[noreturn]] void RaiseValueError(const py::str& text) {
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw py::error_already_set();
}

void RegisterFileErrorTranslator() {
  // Tried before the package-wide translator: a file error becomes the
  // OSError subclass that the host's own functions raise for that errno.
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const store::FileError& e) {
      PyObject* filename = PyUnicode_DecodeFSDefaultAndSize(
          e.path().data(), static_cast<Py_ssize_t>(e.path().size()));
      if (filename == nullptr) return;
      PyObject* error =
          PyObject_CallFunction(PyExc_OSError, "isN", e.error_number(), e.what(), filename);
      if (error == nullptr) return;
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
      Py_DECREF(error);
    }
  });
}

// Where an operation's I/O goes: `shown` is the path the caller is told and
// the log lines name, `file` the host path the store walks from its root
// (the whole path for a seed, the caller's relative path for `path`).
struct Target {
  py::object shown;
  std::string file;
  bool caller_named = false;
};

class Burrow {
 public:
  Burrow(py::object cls, py::module_ crypto, py::object path_type, Logger log,
         long long default_depth)
      : cls_(std::move(cls)),
        crypto_(std::move(crypto)),
        path_type_(std::move(path_type)),
        log_(std::move(log)),
        default_length_(kMaxFileNameLength),
        default_depth_(default_depth) {}

  // The class's own methods, so that a call between them can skip the host
  // round trip when a subclass or a patch has not replaced the callee.
  void SetOwnMethods(const py::object& hash_location, const py::object& get_file_path) {
    own_hash_location_ = FunctionOf(hash_location);
    own_get_file_path_ = FunctionOf(get_file_path);
  }

  std::string HashLocation(const py::object& seed, const py::object& filename_length,
                           const py::object& depth) const {
    py::object limit = cls_.attr("MAX_LEVELS_DEEP");
    if (depth > limit) {
      py::str message = py::str(kDepthMessage).format(limit);
      LogText(log_, vimzo::python::Level::kWarning, message);
      RaiseValueError(message);
    }
    // Refused here by its own name, not as the digest's `data`.
    RequireBytesLike(seed, "seed");
    std::string digest = FsBytes(crypto_.attr("SHA384")(seed));
    long long piece_length = IndexClamped(filename_length);
    long long keep = IndexClamped(depth);
    return store::JoinComponents(store::CutIntoPieces(digest, piece_length, keep));
  }

  void Initialize(const py::object& self, const py::object& sub_dir_seed) const {
    std::string root = FsBytes(self.attr("ROOT_DIR"));
    if (root.empty()) root = ".";
    // Until the directory exists `root` is the path as configured: ROOT_DIR
    // alone until the sub-directory's name is known, then joined with it.
    self.attr("root") = Path(root);
    if (vimzo::python::IsTrue(sub_dir_seed)) {
      RequireBytesLike(sub_dir_seed, "sub_dir_seed");
      root = store::JoinPath(root, Location(self, sub_dir_seed, py::int_(1)));
      self.attr("root") = Path(root);
    }
    std::string canonical;
    {
      py::gil_scoped_release release;
      store::MakeDirectories(root);
      canonical = store::Canonical(root);
    }
    py::object root_path = Path(canonical);
    self.attr("root") = root_path;
    LogText(log_, vimzo::python::Level::kInfo, py::str(kCreatedMessage).format(root_path));
  }

  std::string FilePath(const py::object& self, const py::object& seed) const {
    std::string root = FsBytes(self.attr("root"));
    if (!seed.is_none()) return store::JoinPath(root, Location(self, seed));
    long long attempts = IndexClamped(cls_.attr("MAX_FILE_CREATION_ATTEMPTS"));
    for (long long attempt = 0; attempt < attempts; ++attempt) {
      py::object random_seed = crypto_.attr("random")(64);
      std::string candidate = store::JoinPath(root, Location(self, random_seed));
      if (!store::Exists(candidate)) return candidate;
    }
    Raise(PyExc_OSError, kNoFreePathMessage);
  }

  py::bytes Get(const py::object& self, const py::object& seed) const {
    Target target = SeedPath(self, seed);
    std::string root = FsBytes(self.attr("root"));
    log_.Debug("Fetched from %s", target.shown);
    std::optional<store::FileReader> reader;
    {
      py::gil_scoped_release release;
      store::StoreRoot store_root(root);
      reader.emplace(store_root.Open(BelowRoot(root, target)));
    }
    // Bounded by the size the open file reports: a file that keeps growing
    // cannot run memory out.
    std::size_t expected = reader->size();
    vimzo::python::BytesBuilder out(expected);
    std::size_t got = 0;
    {
      py::gil_scoped_release release;
      got = reader->ReadInto(out.view());
    }
    if (got == expected) return out.Release();
    // The file shrank while it was read: hand back what was there.
    return py::bytes(reinterpret_cast<const char*>(out.data()), got);
  }

  py::object WriteBytes(const py::object& self, const py::object& data, const py::object& seed,
                        const py::object& path) const {
    vimzo::python::BytesView view(data, "data");
    std::string root = FsBytes(self.attr("root"));
    Target target = TargetOf(self, seed, path, root, store::FinalLink::kFollow);
    log_.Debug("Wrote data at %s", target.shown);
    try {
      py::gil_scoped_release release;
      store::StoreRoot(root).WriteAtomic(BelowRoot(root, target), view.view());
    } catch (const store::OutsideRoot&) {
      // The tree changed since the check: refused as the check would have.
      if (target.caller_named) RefuseOutside(path);
      throw;
    }
    return target.shown;
  }

  void Delete(const py::object& self, const py::object& seed, const py::object& path) const {
    std::string root = FsBytes(self.attr("root"));
    Target target = TargetOf(self, seed, path, root, store::FinalLink::kKeep);
    bool removed = false;
    try {
      py::gil_scoped_release release;
      removed = store::StoreRoot(root).Remove(BelowRoot(root, target));
    } catch (const store::OutsideRoot&) {
      if (target.caller_named) RefuseOutside(path);
      throw;
    }
    if (!removed) log_.Warning("File in OFS @ %s is already gone.", target.shown);
    log_.Info("Removed file from OFS @ %s", target.shown);
  }

  py::object Path(const std::string& path) const { return path_type_(FsText(path)); }

 private:
  // A method as the class holds it (wrapped as an instancemethod) gives the
  // function that bound methods of it carry.
  static py::object FunctionOf(const py::object& method) {
    if (!PyInstanceMethod_Check(method.ptr())) return method;
    return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(method.ptr()));
  }

  static bool IsOwn(const py::object& bound, const py::object& self, const py::object& own) {
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == own.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
  }

  // self._hash_location(seed) with the default length, as a host path.
  std::string Location(const py::object& self, const py::object& seed,
                       const py::object& depth = py::none()) const {
    py::object method = self.attr("_hash_location");
    if (IsOwn(method, self, own_hash_location_)) {
      return HashLocation(seed, default_length_, depth.is_none() ? default_depth_ : depth);
    }
    return FsBytes(depth.is_none() ? method(seed) : method(seed, py::arg("depth") = depth));
  }

  // self.get_file_path(seed): the path as a Path object and as a host path.
  Target SeedPath(const py::object& self, const py::object& seed) const {
    py::object method = self.attr("get_file_path");
    if (IsOwn(method, self, own_get_file_path_)) {
      std::string file = FilePath(self, seed);
      return {Path(file), file};
    }
    std::string file = FsBytes(method(seed));
    return {Path(file), file};
  }

  // A target's path as the store walks it: below the root when it lies under
  // the root's text (which a relative root needs), else as it is, for the
  // store to refuse when it leads elsewhere.
  static std::string BelowRoot(const std::string& root, const Target& target) {
    const std::string& file = target.file;
    if (target.caller_named) return file;
    std::string_view base = root;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (base == "/") return !file.empty() && file.front() == '/' ? file.substr(1) : file;
    if (file == base) return "";
    if (file.size() > base.size() && file.compare(0, base.size(), base) == 0 &&
        file[base.size()] == '/') {
      return file.substr(base.size() + 1);
    }
    return file;
  }

  // A caller's `path` is refused, after a WARNING line, when it is absolute
  // or leads out of the root; nothing is touched before that.
  [[noreturn]] void Refuse(const char* text, const py::object& path) const {
    py::str message = py::str(text).format(FsText(FsBytes(path)));
    LogText(log_, vimzo::python::Level::kWarning, message);
    RaiseValueError(message);
  }
  [[noreturn]] void RefuseOutside(const py::object& path) const {
    Refuse(kOutsidePathMessage, path);
  }

  Target TargetOf(const py::object& self, const py::object& seed, const py::object& path,
                  const std::string& root, store::FinalLink final_link) const {
    if (path.is_none()) return SeedPath(self, seed);
    std::string relative = FsBytes(path);
    if (!relative.empty() && relative.front() == '/') Refuse(kAbsolutePathMessage, path);
    store::Containment containment;
    {
      py::gil_scoped_release release;
      containment = store::StoreRoot(root).Check(relative, final_link);
    }
    if (containment != store::Containment::kInside) RefuseOutside(path);
    std::string file = store::JoinPath(root, relative);
    return {Path(file), relative, true};
  }

  py::object cls_;
  py::module_ crypto_;
  py::object path_type_;
  Logger log_;
  py::int_ default_length_;
  py::int_ default_depth_;
  py::object own_hash_location_;
  py::object own_get_file_path_;
};

}  // namespace

VIMZO_MODULE(burrow, m) {
  RegisterFileErrorTranslator();
  m.doc() = "The Obfuscating File System (OFS).";

  py::module_ crypto = py::module_::import("vimzo.crypto");
  long long digest_size =
      crypto.attr("hashes").attr("SHA384").attr("digest_size").cast<long long>();
  long long max_levels_deep = digest_size * 2 / kMaxFileNameLength;
  Logger log("vimzo.providers.ofs.ofs");
  m.attr("log") = log.object();

  py::class_<VimzoBurrow> cls(m, "VimzoBurrow", py::dynamic_attr(),
                              "Blobs as whole files under names cut from SHA-384 digests.");
  cls.attr("MAX_FILE_CREATION_ATTEMPTS") = kMaxFileCreationAttempts;
  cls.attr("MAX_FILE_NAME_LENGTH") = kMaxFileNameLength;
  cls.attr("MAX_LEVELS_DEEP") = max_levels_deep;
  cls.attr("ROOT_DIR") = ".";

  // Shared by every method; lives as long as the process.
  auto* burrow =
      new Burrow(cls, crypto, py::module_::import("pathlib").attr("Path"), log, max_levels_deep);

  cls.def(py::init<>());
  cls.def(
      "_hash_location",
      [burrow](const py::object&, const py::object& seed, const py::object& filename_length,
               const py::object& depth) {
        return burrow->Path(burrow->HashLocation(seed, filename_length, depth));
      },
      py::arg("seed"), py::arg("filename_length") = kMaxFileNameLength,
      py::arg("depth") = max_levels_deep,
      "The relative path of `depth` names of `filename_length` characters cut from the hex "
      "SHA-384 digest of `seed`.");
  cls.def(
      "initialize",
      [burrow](const py::object& self, const py::object& sub_dir_seed) {
        burrow->Initialize(self, sub_dir_seed);
      },
      py::arg("sub_dir_seed") = py::none(),
      "Sets `root` from ROOT_DIR (and the sub-directory of `sub_dir_seed`) and creates it.");
  cls.def(
      "get_file_path",
      [burrow](const py::object& self, const py::object& seed) {
        return burrow->Path(burrow->FilePath(self, seed));
      },
      py::arg("seed") = py::none(),
      "The absolute path of the blob of `seed`; without one, a free random path.");
  cls.def(
      "get",
      [burrow](const py::object& self, const py::object& seed) { return burrow->Get(self, seed); },
      py::arg("seed") = py::none(), "The bytes of the blob of `seed`.");
  cls.def(
      "write_bytes",
      [burrow](const py::object& self, const py::object& data, const py::object& seed,
               const py::object& path) { return burrow->WriteBytes(self, data, seed, path); },
      py::arg("data"), py::arg("seed") = py::none(), py::arg("path") = py::none(),
      "Replaces the blob at `path` (relative to `root`) or of `seed` with `data`, atomically; "
      "returns its absolute path.");
  cls.def(
      "delete",
      [burrow](const py::object& self, const py::object& seed, const py::object& path) {
        burrow->Delete(self, seed, path);
      },
      py::arg("seed") = py::none(), py::arg("path") = py::none(),
      "Removes the blob at `path` (relative to `root`) or of `seed`.");
  burrow->SetOwnMethods(cls.attr("_hash_location"), cls.attr("get_file_path"));
}
