#include "python/support/logging.h"

namespace vimzo::python {

Logger::Logger(const char* name)
    : logger_(py::module_::import("logging").attr("getLogger")(name)) {}

void Logger::ErrorWithTrace(const char* message) const {
  logger_.attr("error")("%s", message, py::arg("exc_info") = true);
}

bool OwnLevelIsDebug(const char* name) {
  py::object logger = py::module_::import("logging").attr("getLogger")(name);
  return logger.attr("level").cast<int>() == static_cast<int>(Level::kDebug);
}

}  // namespace vimzo::python
