#include "python/support/logging.h"

namespace vimzo::python {

Logger::Logger(const char* name)
    : logger_(py::module_::import("logging").attr("getLogger")(name)) {}

void Logger::ErrorWithTrace(const char* message) const {
  logger_.attr("error")("%s", message, py::arg("exc_info") = true);
}

bool OwnLevelIsDebug(const char* name) {
  py::object logger = py::module_::import("logging").attr("getLogger")(name);
  // Only the integer 10 switches the traces on; a level that someone set to
  // anything else by hand (text, a float, nothing at all) leaves them off.
  py::object level = py::getattr(logger, "level", py::none());
  if (!PyLong_Check(level.ptr()) || PyBool_Check(level.ptr())) return false;
  int overflow = 0;
  const long value = PyLong_AsLongAndOverflow(level.ptr(), &overflow);
  return overflow == 0 && value == static_cast<long>(Level::kDebug);
}

}  // namespace vimzo::python
