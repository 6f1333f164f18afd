#pragma once
// Controllers: the action run for a request is chosen by its method (or
// named by an annotated route). The framework makes a fresh controller for
// every request with the factory registered for the route, gives it the
// request's Context, runs Prepare(), the action and Finish(), and then, when
// the action wrote no answer and set TplName, renders that template with
// Data.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/reader.hpp"
#include "base/result.hpp"
#include "cairn/context.hpp"
#include "cairn/later.hpp"
#include "json/value.hpp"

namespace cairn {

class App;
struct Config;

// Keys to values: what templates receive, and "json" for ServeJSON.
using DataMap = std::map<std::string, json::Value, std::less<>>;

class Controller {
 public:
  Controller() = default;
  virtual ~Controller() = default;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Runs before and after every action.
  virtual void Prepare() {}
  virtual void Finish() {}

  // The method actions. Each one not overridden answers 405 with
  // "Method Not Allowed" as plain text.
  virtual void Get();
  virtual void Post();
  virtual void Put();
  virtual void Delete();
  virtual void Patch();
  virtual void Options();
  virtual void Head();

  // Runs the action of that name: "Get", "Post", ... call the method
  // actions; any other name goes to CallCustomAction. False when no action
  // has that name.
  bool CallAction(std::string_view name);

  // Template to render after the action ("upload.html"), and its data.
  std::string TplName;
  DataMap Data;

  Context& Ctx() { return *ctx_; }
  http::Request& Request() { return ctx_->Request(); }
  http::ResponseWriter& Response() { return ctx_->Response(); }
  const Config& AppConfig() const;

  // A path parameter: Param(":id").
  std::string_view Param(std::string_view name) const { return ctx_->Param(name); }
  // A query or form value ("" when absent).
  const std::string& GetString(std::string_view key) const { return ctx_->FormValue(key); }
  // The first uploaded file of a field, or nullptr.
  const web::FilePart* GetFile(std::string_view key) const { return ctx_->File(key); }
  // A reader over that file's content; an error when the form has none.
  base::Result<std::unique_ptr<base::Reader>> OpenFile(std::string_view key) const;
  // The copied request body (empty unless "CopyRequestBody" is on).
  const std::string& RequestBody() const { return ctx_->Body(); }

  // Writes Data["json"] (null when absent) as JSON: indented by two spaces
  // except in the run mode "prod", Content-Type
  // "application/json; charset=utf-8", Content-Length, status 200 unless one
  // was set.
  void ServeJSON();
  // Renders TplName with Data now (the framework does it after the action
  // when nothing was written). A missing template fails the request.
  void Render();
  // Sends a redirect.
  void Redirect(std::string_view location, int status = 302);

  // Defers the answer: the action returns and a later step finishes it
  // (see Later); Finish() and the template then follow that step.
  Later Defer() { return Later(*ctx_); }

  // One whole line on standard output, in order with the framework's
  // lines, written a little after the request's answer when the request's
  // event loop serves it (see Logger::Print).
  void PrintLine(std::string_view text);

  // The framework calls this before Prepare().
  void Init(Context& ctx) { ctx_ = &ctx; }

 protected:
  // Actions other than the seven method actions, for annotated routes that
  // name them; return false for an unknown name.
  virtual bool CallCustomAction(std::string_view name);

 private:
  void methodNotAllowed();
  Context* ctx_ = nullptr;
};

using ControllerFactory = std::function<std::unique_ptr<Controller>()>;

template <class C>
ControllerFactory MakeFactory() {
  return [] { return std::make_unique<C>(); };
}

}  // namespace cairn
