#pragma once
// Everything the framework knows about one request while it is served: the
// request and response, the parameters taken from the path, the form values
// (query and body), the uploaded files and the copied body. The application
// keeps it while the request is served, also past the handler for an answer
// that is finished later (see Later); it is used by one thread at a time.
#include <memory>
#include <string>
#include <string_view>

#include "base/reader.hpp"
#include "base/result.hpp"
#include "cairn/router.hpp"
#include "http/message.hpp"
#include "web/form.hpp"
#include "web/multipart.hpp"

namespace cairn {

class App;
class Later;
namespace detail {
struct Served;
}

class Context {
 public:
  Context(http::Request& request, http::ResponseWriter& response, const App& app)
      : request_(request), response_(response), app_(app) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  http::Request& Request() { return request_; }
  const http::Request& Request() const { return request_; }
  http::ResponseWriter& Response() { return response_; }
  const http::ResponseWriter& Response() const { return response_; }
  const App& Application() const { return app_; }

  // The method the request was routed as ("_method" applied).
  const std::string& Method() const { return method_; }
  // A path parameter, named with or without ":" ("" when absent).
  std::string_view Param(std::string_view name) const { return params_.Get(name); }
  // The route pattern that matched ("" for static files and 404s).
  const std::string& Pattern() const { return pattern_; }

  // The first value of a query or form field ("" when absent); body fields
  // come after the query's.
  const std::string& FormValue(std::string_view name) const { return form_.Get(name); }
  const web::Values& Form() const { return form_; }
  web::Values& MutableForm() { return form_; }
  // The first uploaded file of a multipart field, or nullptr.
  const web::FilePart* File(std::string_view name) const { return files_.File(name); }
  web::Form& Files() { return files_; }

  // The request body as read before the action ran ("CopyRequestBody").
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }

  // Writes a complete answer: status, Content-Type and body.
  void Answer(int status, std::string_view contentType, std::string_view body);

 private:
  friend class App;
  friend class Later;
  std::weak_ptr<detail::Served> served_;  // what the application keeps of the request
  http::Request& request_;
  http::ResponseWriter& response_;
  const App& app_;
  std::string method_;
  std::string pattern_;
  Params params_;
  web::Values form_;
  web::Form files_;
  std::string body_;
};

// A plain handler for a route: no controller, the context only.
using HandlerFunc = std::function<void(Context&)>;

}  // namespace cairn
