#include "post/post.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/numbers.hpp"
#include "json/write.hpp"
#include "pellum/failure.hpp"
#include "post/data.hpp"

namespace post {
namespace {

constexpr std::string_view kCannotGet = "Cannot get post";
constexpr std::string_view kCannotCreate = "Cannot create post";
constexpr std::string_view kCannotUpdate = "Cannot update post";
constexpr std::string_view kCannotDelete = "Cannot delete post";
constexpr std::string_view kTooLarge = "Request body too large";

void errorAnswer(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

// The identifier in the path: a decimal number with an optional sign,
// saturating at the 64-bit limits; anything else is 0.
int64_t pathId(const pellum::Context& ctx) {
  return base::SaturatingParseInt64(ctx.Param("id"));
}

// Reads the body up to its declared length into a zero-filled buffer of
// exactly that length; a body that ends early leaves the rest zero. A body
// of undeclared length (chunked) cannot be read this way, and that fails
// the request. A declared length above the bound is answered 413 before
// anything is allocated (nullopt then).
std::optional<std::string> readDeclaredBody(http::Request& req, http::ResponseWriter& w) {
  if (req.Chunked()) {
    pellum::Fail("request body of undeclared length (chunked transfer coding)");
  }
  const uint64_t declared = req.ContentLength().value_or(0);
  if (declared > MaxBodyBytes()) {
    errorAnswer(w, 413, kTooLarge);
    return std::nullopt;
  }
  std::string buffer(static_cast<size_t>(declared), '\0');
  size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = req.Body().Read(buffer.data() + filled, buffer.size() - filled);
    if (!n || *n == 0) {
      break;  // what did not arrive stays zero, which no JSON reader accepts
    }
    filled += *n;
  }
  return buffer;
}

}  // namespace

uint64_t MaxBodyBytes() {
  static const uint64_t limit = base::GetEnvBytes("QUILL_MAX_BODY_BYTES", kDefaultMaxBodyBytes);
  return limit;
}

void HandleGet(pellum::Context& ctx, http::ResponseWriter& w, http::Request&) {
  auto post = retrieve(pathId(ctx));
  if (!post) {
    errorAnswer(w, 404, kCannotGet);
    return;
  }
  const std::string body = ToJson(*post, json::Layout::Indented("", "\t\t"));
  w.Header().Set("Content-Type", "application/json");
  w.Write(body);
}

void HandlePost(http::ResponseWriter& w, http::Request& req) {
  auto body = readDeclaredBody(req, w);
  if (!body) {
    return;
  }
  Post post;
  (void)ReadJson(*body, post);  // whatever the reading applied stays applied
  if (!post.create().ok()) {
    errorAnswer(w, 500, kCannotCreate);
  }
}

void HandlePut(pellum::Context& ctx, http::ResponseWriter& w, http::Request& req) {
  auto post = retrieve(pathId(ctx));
  if (!post) {
    errorAnswer(w, 404, kCannotGet);
    return;
  }
  auto body = readDeclaredBody(req, w);
  if (!body) {
    return;
  }
  // An "id" member in the body replaces the identifier, so the update then
  // goes to the row the body names.
  (void)ReadJson(*body, *post);
  if (!post->update().ok()) {
    errorAnswer(w, 500, kCannotUpdate);
  }
}

void HandleDelete(pellum::Context& ctx, http::ResponseWriter& w, http::Request&) {
  auto post = retrieve(pathId(ctx));
  if (!post) {
    errorAnswer(w, 404, kCannotGet);
    return;
  }
  if (!post->Delete().ok()) {
    errorAnswer(w, 500, kCannotDelete);
  }
}

}  // namespace post
