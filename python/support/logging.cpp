/*
 * Fetches loggers by name from the host's logging module and tests whether a logger's own level is
 * exactly DEBUG.
 */
#include "python/support/logging.h"

namespace vimzo::python {

Logger::Logger(const char* name)
    : logger_(py::module_::import("logging").attr("getLogger")(name)) {}

void Logger::ErrorWithTrace(const char* message) const {
  logger_.attr("error")("%s", message, py::arg("exc_info") = true);
}

bool OwnLevelIsDebug(const char* name) {
  return IsDebugLevel(py::module_::import("logging").attr("getLogger")(name));
}

bool IsDebugLevel(const py::handle& logger) {
  py::object level = logger.attr("level");
  // A level that is not an int, or one beyond a long, counts as not DEBUG instead of raising.
  if (!PyLong_Check(level.ptr())) return false;
  int overflow = 0;
  const long value = PyLong_AsLongAndOverflow(level.ptr(), &overflow);
  return overflow == 0 && value == static_cast<long>(Level::kDebug);
}

}  // namespace vimzo::python
