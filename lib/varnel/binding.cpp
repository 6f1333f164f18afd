#include "varnel/binding.hpp"

#include <string>

#include "http/answers.hpp"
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

JsonBodyRead ReadJsonBodyAhead(http::Request& request, size_t limit) {
  auto& body = request.Body();
  std::string text;
  char chunk[16384];
  for (;;) {
    auto n = body.Read(chunk, sizeof chunk);
    if (!n) {
      // The core holds a body only up to its bound.
      return {n.error().code == base::ErrorCode::kTooLarge ? JsonBodyRead::kTooLarge
                                                           : JsonBodyRead::kBrokeOff,
              std::nullopt};
    }
    if (*n == 0) {
      break;
    }
    if (text.size() + *n > limit) {
      text.append(chunk, limit - text.size());
      std::optional<json::Value> first;
      if (completeWithin(text, first)) {
        return {JsonBodyRead::kRead, std::move(first)};
      }
      return {JsonBodyRead::kTooLarge, std::nullopt};
    }
    text.append(chunk, *n);
  }
  auto value = json::ParseFirst(text);
  if (!value) {
    return {JsonBodyRead::kRead, std::nullopt};
  }
  return {JsonBodyRead::kRead, std::move(value.value())};
}

std::optional<json::Value> AnswerJsonBody(Context& ctx, JsonBodyRead read) {
  auto& writer = ctx.Response();
  switch (read.outcome) {
    case JsonBodyRead::kRead:
      break;
    case JsonBodyRead::kBrokeOff:
      writer.WriteHeader(400);
      return std::nullopt;
    case JsonBodyRead::kTooLarge:
      http::AnswerText(writer, 413, "Request body too large\n");
      writer.CloseAfter();
      return std::nullopt;
  }
  return std::move(read.value);
}

std::optional<json::Value> ReadJsonBody(Context& ctx, size_t limit) {
  if (auto* ahead = ctx.Find<JsonBodyRead>()) {
    return AnswerJsonBody(ctx, std::move(*ahead));
  }
  return AnswerJsonBody(ctx, ReadJsonBodyAhead(ctx.Request(), limit));
}

HandlerFunc ReadJsonBodyFirst(size_t limit) {
  return [limit](Context& ctx) { ctx.Set<JsonBodyRead>(ReadJsonBodyAhead(ctx.Request(), limit)); };
}

}  // namespace varnel
