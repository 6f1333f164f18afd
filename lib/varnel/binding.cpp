#include "varnel/binding.hpp"

#include <string>

#include "json/parse.hpp"

namespace varnel {

web::Form ReadMultipart(Context& ctx, const web::MultipartLimits& limits) {
  auto& request = ctx.Request();
  const auto boundary = web::FormDataBoundary(request.headers.Get("Content-Type"));
  if (!boundary) {
    return {};
  }
  auto form = web::ReadMultipartForm(request.Body(), *boundary, limits);
  if (!form) {
    Fail(form.error().message);
  }
  return std::move(form.value());
}

namespace {

// A value is known to be complete when something follows it, or when it is
// not a number (a number may go on in the bytes not yet read).
bool completeWithin(std::string_view text, std::optional<json::Value>& out) {
  size_t consumed = 0;
  auto value = json::ParseFirst(text, &consumed);
  if (!value) {
    return false;
  }
  if (consumed < text.size() || value->kind() != json::Kind::Number) {
    out = std::move(value.value());
    return true;
  }
  return false;
}

}  // namespace

std::optional<json::Value> ReadJsonBody(Context& ctx, size_t limit) {
  auto& body = ctx.Request().Body();
  std::string text;
  char chunk[16384];
  for (;;) {
    auto n = body.Read(chunk, sizeof chunk);
    if (!n) {
      ctx.Response().WriteHeader(400);
      return std::nullopt;
    }
    if (*n == 0) {
      break;
    }
    if (text.size() + *n > limit) {
      text.append(chunk, limit - text.size());
      std::optional<json::Value> first;
      if (completeWithin(text, first)) {
        return first;
      }
      auto& writer = ctx.Response();
      writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
      writer.WriteHeader(413);
      writer.Write("Request body too large\n");
      writer.CloseAfter();
      return std::nullopt;
    }
    text.append(chunk, *n);
  }
  auto value = json::ParseFirst(text);
  if (!value) {
    return std::nullopt;
  }
  return std::move(value.value());
}

}  // namespace varnel
