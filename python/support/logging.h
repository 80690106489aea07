// The bridge to the host's `logging`: records go to logging.getLogger(name)
// with %-style formatting deferred to the host, so a record that no handler
// wants costs no formatting. The library adds no handlers and sets no levels.
#ifndef VIMZO_PYTHON_SUPPORT_LOGGING_H_
#define VIMZO_PYTHON_SUPPORT_LOGGING_H_

#include <pybind11/pybind11.h>

#include <utility>

namespace vimzo::python {

namespace py = pybind11;

enum class Level : int { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

class Logger {
 public:
  Logger() = default;
  explicit Logger(const char* name);

  // logger.log(level, fmt, *args)
  template <typename... Args>
  void Log(Level level, const char* fmt, Args&&... args) const {
    logger_.attr("log")(static_cast<int>(level), fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(const char* fmt, Args&&... args) const {
    Log(Level::kDebug, fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(const char* fmt, Args&&... args) const {
    Log(Level::kInfo, fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warning(const char* fmt, Args&&... args) const {
    Log(Level::kWarning, fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(const char* fmt, Args&&... args) const {
    Log(Level::kError, fmt, std::forward<Args>(args)...);
  }
  // An ERROR record with the trace of the exception being handled
  // (logger.exception); call it while the Python error is set or caught.
  void ErrorWithTrace(const char* message) const;

  const py::object& object() const { return logger_; }

 private:
  py::object logger_;
};

// True when the named logger's own level (not the effective one) is exactly
// DEBUG; the switch that turns on the library's per-member debug traces.
bool OwnLevelIsDebug(const char* name);

// As above for a logger at hand: its `level` is an int equal to DEBUG. Any
// other value, a float or a text among them, leaves the switch off.
bool IsDebugLevel(const py::handle& logger);

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_LOGGING_H_
