// vimzo.http: an HTTP client shaped like the one Python users know, over the
// libcurl client of lib/http.
#include "python/vimzo/http_impl/http.h"

#include "python/support/module.h"

VIMZO_MODULE(http, m) {
  namespace http = vimzo::python::http;
  m.doc() = "HTTP client: Session, Response and the request errors.";
  http::RegisterErrors(m);
  http::RegisterHeaders(m);
  http::RegisterResponse(m);
  http::RegisterSession(m);
}
