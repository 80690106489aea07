#include "sandbox/server.h"

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace vimzo::sandbox {
namespace {

constexpr char kJson[] = "application/json";
constexpr std::size_t kObjectChunk = 64 * 1024;

void Answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kJson);
}

void Refuse(httplib::Response& res, int status, const std::string& message) {
  Answer(res, status, ErrorBody(message));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

ApiRequest ToApiRequest(const httplib::Request& req) {
  ApiRequest request;
  request.method = req.method;
  request.path = req.path.empty() ? req.path : req.path.substr(1);
  for (const auto& [name, value] : req.params) request.query.emplace_back(name, value);
  for (const auto& [name, value] : req.headers) request.headers.emplace(Lower(name), value);
  request.body = req.body;
  return request;
}

bool IsObjectPath(const std::string& path) { return path.rfind("/objects/", 0) == 0; }

}  // namespace

Server::Server(const Options& options)
    : options_(options),
      clock_(options.clock_offset),
      store_(options.database),
      objects_(options.database),
      api_(store_, clock_, options.api) {
  if (options_.cert.empty()) {
    http_ = std::make_unique<httplib::Server>();
  } else {
    auto https = std::make_unique<httplib::SSLServer>(options_.cert.c_str(), options_.key.c_str());
    if (!https->is_valid()) {
      throw std::runtime_error("cannot use the certificate " + options_.cert + " and key " +
                               options_.key);
    }
    http_ = std::move(https);
  }
  const int threads = options_.threads;
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_keep_alive_max_count(1000);
  http_->set_payload_max_length(kObjectSizeLimit);
  Routes();
}

Server::~Server() = default;

std::string Server::Bind() {
  int port = options_.port;
  if (port == 0) {
    port = http_->bind_to_any_port(options_.address.c_str());
    if (port < 0) throw std::runtime_error("cannot bind " + options_.address);
  } else if (!http_->bind_to_port(options_.address.c_str(), port)) {
    throw std::runtime_error("cannot bind " + options_.address + ":" + std::to_string(port));
  }
  const std::string host = options_.address.find(':') != std::string::npos
                               ? "[" + options_.address + "]"
                               : options_.address;
  return std::string(options_.cert.empty() ? "http" : "https") + "://" + host + ":" +
         std::to_string(port) + "/";
}

bool Server::Run() { return http_->listen_after_bind(); }

void Server::Stop() { http_->stop(); }

void Server::Routes() {
  using httplib::Request;
  using httplib::Response;

  // JSON routes read whole bodies: refuse big ones before they are read.
  http_->set_pre_routing_handler([](const Request& req, Response& res) {
    if (IsObjectPath(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    const bool has_length = req.has_header("Content-Length");
    if (has_length) {
      const std::string length = req.get_header_value("Content-Length");
      if (length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos ||
          std::stoull(length) > kJsonBodyLimit) {
        res.set_header("Connection", "close");
        Refuse(res, 413, "body too large");
        return httplib::Server::HandlerResponse::Handled;
      }
    } else if (req.has_header("Transfer-Encoding")) {
      res.set_header("Connection", "close");
      Refuse(res, 411, "a body needs a Content-Length");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http_->Put(R"(/objects/(.+))",
             [this](const Request& req, Response& res, const httplib::ContentReader& read) {
               const auto file = ObjectFile(objects_.path(), req.matches[1].str());
               if (!file)
                 return Refuse(res, 400, "object path must be relative, without \".\" or \"..\"");
               std::error_code ec;
               std::filesystem::create_directories(file->parent_path(), ec);
               if (ec || std::filesystem::is_directory(*file)) {
                 return Refuse(res, 409, "object path clashes with another object");
               }
               // Written beside the target and renamed, so a reader never sees half.
               std::string temp = file->string() + ".partXXXXXX";
               const int fd = mkstemp(temp.data());
               if (fd < 0) return Refuse(res, 409, "object path clashes with another object");
               close(fd);
               bool written = true;
               {
                 std::ofstream out(temp, std::ios::binary | std::ios::trunc);
                 read([&](const char* data, size_t size) {
                   out.write(data, static_cast<std::streamsize>(size));
                   written = written && out.good();
                   return written;
                 });
                 out.close();
                 written = written && !out.fail();
               }
               if (!written) {
                 std::filesystem::remove(temp, ec);
                 return Refuse(res, 507, "cannot store the object");
               }
               std::filesystem::rename(temp, *file, ec);
               if (ec) {
                 std::filesystem::remove(temp, ec);
                 return Refuse(res, 409, "object path clashes with another object");
               }
               Answer(res, 200, "{}");
             });

  http_->Get(R"(/objects/(.+))", [this](const Request& req, Response& res) {
    const auto file = ObjectFile(objects_.path(), req.matches[1].str());
    if (!file) return Refuse(res, 400, "object path must be relative, without \".\" or \"..\"");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*file, ec) ||
        file->filename().string().find(".part") != std::string::npos) {
      return Refuse(res, 404, "no such object");
    }
    auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
    const std::uint64_t size = std::filesystem::file_size(*file, ec);
    if (ec || !*in) return Refuse(res, 404, "no such object");
    const RangeRequest range = ParseRange(req.get_header_value("Range"), size);
    // httplib would slice the answer again by its own reading of "Range";
    // the request object is the server's own, not const at heart.
    const_cast<Request&>(req).ranges.clear();
    std::uint64_t first = 0, count = size;
    if (range.kind == RangeRequest::Kind::kUnsatisfiable) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return Refuse(res, 416, "range not satisfiable");
    }
    res.status = 200;
    if (range.kind == RangeRequest::Kind::kPart) {
      first = range.range.first;
      count = range.range.last - range.range.first + 1;
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(range.range.last) + "/" +
                                          std::to_string(size));
    }
    res.set_content_provider(count, "application/octet-stream",
                             [in, first](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> buffer(std::min(length, kObjectChunk));
                               in->seekg(static_cast<std::streamoff>(first + offset));
                               in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                               const auto got = in->gcount();
                               if (got <= 0) return false;
                               return sink.write(buffer.data(), static_cast<size_t>(got));
                             });
  });

  auto api = [this](const Request& req, Response& res) {
    const ApiAnswer answer = api_.Handle(ToApiRequest(req));
    Answer(res, answer.status, answer.body);
  };
  http_->Get(R"(/.*)", api);
  http_->Post(R"(/.*)", api);
  http_->Put(R"(/.*)", api);
  http_->Delete(R"(/.*)", api);
  http_->Patch(R"(/.*)", api);

  http_->set_error_handler([](const Request&, Response& res) {
    if (res.body.empty()) {
      Refuse(res, res.status,
             res.status == 413   ? "body too large"
             : res.status == 404 ? "no such route"
                                 : "bad request");
    }
  });
  http_->set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    Refuse(res, 500, "internal error");
  });
}

}  // namespace vimzo::sandbox
