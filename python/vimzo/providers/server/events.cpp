// The event-log query: pages through the server's "events" for the logged-in
// user and loads the collected records into Event records.
//
// The public `get` is built at load as logged(log) around
// login_required(server) around the query, so the trace also records calls
// that the guard refuses. The query reads `server.client` at every request,
// and the guard `server.session`, so both may be replaced after load.
//
// The server ends the paging with "hasMore" false. A server that never does
// so while making no progress would keep the query asking forever: a page
// whose last id is not past the start it was asked from (greater, for
// integer ids), or a page that ends on an id some earlier page ended on
// (for ids that cannot be ordered), ends the query with PagingError. Any log
// the server holds is read however long it is, while a server that stalls or
// loops is caught as soon as a page fails to advance or comes back. A
// malformed page is a MalformedPage (a LookupError). Either way nothing
// collected so far is returned.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/support/logging.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace vimzo::python::events {
namespace {

constexpr char kModule[] = "vimzo.providers.server.events";
// Singular, as the server package has always named this logger.
constexpr char kLoggerName[] = "vimzo.providers.server.event";
constexpr char kEventsPath[] = "events";

struct Bound {
  py::object server;
  py::object schema;
  Logger log;
  py::object malformed_page;
  py::object paging_error;
};

py::list Strings(std::initializer_list<const char*> items) {
  py::list list;
  for (const char* item : items) list.append(item);
  return list;
}

// `value in choices`, else ValueError "{what} can only be one of {choices}".
void CheckChoice(const py::object& value, const py::list& choices, const char* what) {
  const int found = PySequence_Contains(choices.ptr(), value.ptr());
  if (found < 0) throw py::error_already_set();
  if (found == 0) {
    Raise(PyExc_ValueError,
          std::string(what) + " can only be one of " + py::repr(choices).cast<std::string>());
  }
}

bool IsMapping(const py::handle& value) {
  return py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"));
}

bool IsInteger(const py::handle& value) {
  return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

// Whether the page that was asked from `start` and ends on `next` made
// progress. Ids only ever increase, so integers must; ids that cannot be
// ordered must differ from the start and from every earlier page's last id,
// kept in `ends` with their type (a loop among them comes back to one).
bool Advances(const py::handle& next, const py::handle& start, py::set& ends) {
  if (IsInteger(next) && IsInteger(start)) {
    const int result = PyObject_RichCompareBool(next.ptr(), start.ptr(), Py_GT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
  }
  const int result = PyObject_RichCompareBool(next.ptr(), start.ptr(), Py_NE);
  if (result < 0) throw py::error_already_set();
  if (result == 0) return false;
  // By text form, which any id has (not all hash), and type: "5" is not 5.
  py::tuple key = py::make_tuple(py::type::handle_of(next), py::repr(next));
  if (ends.contains(key)) return false;
  ends.add(key);
  return true;
}

// One page's "events" and whether more follow; a page that is not shaped as
// the server documents it is a MalformedPage.
struct Page {
  py::list events;
  bool has_more;
};

Page ReadPage(const Bound& bound, const py::object& body) {
  auto malformed = [&bound](const std::string& message) { Raise(bound.malformed_page, message); };
  if (!IsMapping(body)) malformed("The events page is not a JSON object.");
  if (!body.contains("events")) malformed("The events page has no \"events\".");
  if (!body.contains("hasMore")) malformed("The events page has no \"hasMore\".");
  py::object events = body["events"];
  if (!PyList_Check(events.ptr()) && !PyTuple_Check(events.ptr())) {
    malformed("The \"events\" of the events page is not a list.");
  }
  return {py::list(events), IsTrue(body["hasMore"])};
}

py::object Query(const Bound& bound, const py::kwargs& kwargs) {
  bound.log.Debug("Retrieving events: %s", kwargs);

  py::object type = kwargs["type"];
  CheckChoice(type, Strings({"container", "lockbox"}), "type");
  if (type.equal(py::str("lockbox"))) type = py::str("keysFile");

  py::dict params;
  params["type"] = type;
  params["start"] = 0;
  for (const auto& [argument, parameter] :
       {std::pair{"container_id", "containerId"}, std::pair{"container_type", "containerType"}}) {
    if (kwargs.contains(argument)) params[parameter] = kwargs[argument];
  }
  py::object action = kwargs.attr("get")("action");
  if (!action.is_none()) {
    CheckChoice(action, Strings({"accessed", "added", "deleted", "updated"}), "action");
    params["action"] = action;
  }
  if (kwargs.contains("starting_event_id")) params["start"] = kwargs["starting_event_id"];

  py::list collected;
  py::set ends;
  for (;;) {
    // A copy per request: the parameters change between pages.
    py::object response = bound.server.attr("client").attr("get")(
        kEventsPath, py::arg("params") = params.attr("copy")());
    Page page = ReadPage(bound, response.attr("json")());
    for (auto event : page.events) collected.append(event);
    if (!page.has_more) break;

    if (page.events.empty()) {
      Raise(bound.malformed_page, "The events page is empty while \"hasMore\" is true.");
    }
    py::object last = page.events[page.events.size() - 1];
    if (!IsMapping(last) || !last.contains("eventId")) {
      Raise(bound.malformed_page, "The last event of the page has no \"eventId\".");
    }
    py::object next = last["eventId"];
    py::object start = params["start"];
    if (!Advances(next, start, ends)) {
      // Built by the host: a representation may hold any text.
      py::object message =
          py::str("The server's event pages do not advance: the page from {!r} ends at {!r}.")
              .format(start, next);
      PyErr_SetObject(bound.paging_error.ptr(), message.ptr());
      throw py::error_already_set();
    }
    params["start"] = next;
  }

  py::object result = bound.schema(py::arg("many") = true).attr("load")(collected);
  py::object errors = result.attr("errors");
  if (IsTrue(errors)) bound.log.Warning("Schema load errors: %s", errors);
  py::object data = result.attr("data");
  bound.log.Debug("Events: %s", data);
  return data;
}

py::object MakeError(const char* name, PyObject* base, const char* doc) {
  return MakeHostClass(name, HostType(reinterpret_cast<PyTypeObject*>(base)), kModule, doc);
}

}  // namespace
}  // namespace vimzo::python::events

VIMZO_MODULE(events, m) {
  using namespace vimzo::python;
  using namespace vimzo::python::events;
  m.doc() = "The query of the server's event log.";

  py::object server = py::module_::import("vimzo.providers.server");
  py::object schema = py::module_::import("vimzo.event").attr("EventSchema");
  py::module_ decorators = py::module_::import("vimzo.decorators");
  py::object logged = decorators.attr("logged");
  py::object login_required = decorators.attr("login_required");
  Logger log(kLoggerName);

  py::object malformed_page =
      MakeError("MalformedPage", PyExc_LookupError,
                "An events page that lacks \"events\" or \"hasMore\", or cannot be paged on.");
  py::object paging_error = MakeError(
      "PagingError", PyExc_RuntimeError,
      "The server's event pages make no progress: a page brought no event past its start, or "
      "came back to where an earlier page ended.");

  m.attr("server") = server;
  m.attr("EventSchema") = schema;
  m.attr("logged") = logged;
  m.attr("login_required") = login_required;
  m.attr("log") = log.object();
  m.attr("MalformedPage") = malformed_page;
  m.attr("PagingError") = paging_error;

  Bound bound{server, schema, log, malformed_page, paging_error};
  py::cpp_function query;
  {
    // The text signature for inspect: named arguments only.
    py::options options;
    options.disable_function_signatures();
    query = py::cpp_function(
        [bound](const py::kwargs& kwargs) { return Query(bound, kwargs); }, py::name("get"),
        py::scope(m),
        "get(*, type, container_id=None, container_type=None, action=None, "
        "starting_event_id=0, **kwargs)\n--\n\n"
        "Events of the logged-in user's log, by named arguments only: type ('container' or "
        "'lockbox', required), container_id, container_type, action ('accessed', 'added', "
        "'deleted' or 'updated') and starting_event_id. Returns Event records, or plain maps "
        "when some record failed to load.");
  }
  m.attr("get") = logged(log.object())(login_required(server)(query));
}
