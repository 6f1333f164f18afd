#include "cairn/controller.hpp"

#include <stdexcept>

#include "cairn/app.hpp"
#include "cairn/messages.hpp"
#include "json/write.hpp"

namespace cairn {

void Context::Answer(int status, std::string_view contentType, std::string_view body) {
  response_.Header().Set("Content-Type", contentType);
  response_.Header().Set("Content-Length", std::to_string(body.size()));
  response_.WriteHeader(status);
  response_.Write(body);
}

void Controller::PrintLine(std::string_view text) {
  ctx_->Application().Log().Print(text, ctx_->Response().Loop());
}

void Controller::methodNotAllowed() {
  ctx_->Answer(405, messages::kTextPlain, messages::kMethodNotAllowed);
}

void Controller::Get() {
  methodNotAllowed();
}
void Controller::Post() {
  methodNotAllowed();
}
void Controller::Put() {
  methodNotAllowed();
}
void Controller::Delete() {
  methodNotAllowed();
}
void Controller::Patch() {
  methodNotAllowed();
}
void Controller::Options() {
  methodNotAllowed();
}
void Controller::Head() {
  methodNotAllowed();
}

bool Controller::CallCustomAction(std::string_view /*name*/) {
  return false;
}

bool Controller::CallAction(std::string_view name) {
  struct Action {
    std::string_view name;
    void (Controller::*fn)();
  };
  static constexpr Action kActions[] = {
      {"Get", &Controller::Get},     {"Post", &Controller::Post},
      {"Put", &Controller::Put},     {"Delete", &Controller::Delete},
      {"Patch", &Controller::Patch}, {"Options", &Controller::Options},
      {"Head", &Controller::Head},
  };
  for (const Action& a : kActions) {
    if (a.name == name) {
      (this->*a.fn)();
      return true;
    }
  }
  return CallCustomAction(name);
}

const Config& Controller::AppConfig() const {
  return ctx_->Application().AppConfig();
}

base::Result<std::unique_ptr<base::Reader>> Controller::OpenFile(std::string_view key) const {
  const web::FilePart* file = GetFile(key);
  if (file == nullptr) {
    return base::Error{"http: no such file"};
  }
  return file->Open();
}

void Controller::ServeJSON() {
  json::Value none;
  auto it = Data.find("json");
  const json::Value& value = it == Data.end() ? none : it->second;
  const json::Layout layout =
      AppConfig().Prod() ? json::Layout::Compact() : json::Layout::Indented("", "  ");
  const std::string text = json::Write(value, layout);
  auto& w = Response();
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(200);  // keeps a status the action set before
  w.Write(text);
}

void Controller::Render() {
  auto page = ctx_->Application().RenderView(TplName, Data);
  if (!page) {
    // The recovery layer answers 500 and logs the message.
    throw std::runtime_error(page.error().message);
  }
  auto& w = Response();
  if (!w.Header().Has("Content-Type")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(200);
  w.Write(*page);
}

void Controller::Redirect(std::string_view location, int status) {
  auto& w = Response();
  w.Header().Set("Location", location);
  w.WriteHeader(status);
}

}  // namespace cairn
