#include "cairn/body.hpp"

#include "base/reader.hpp"
#include "cairn/messages.hpp"
#include "web/mime.hpp"
#include "web/multipart.hpp"

namespace cairn {
namespace {

bool isMultipart(const http::Request& req) {
  return web::FormDataBoundary(req.headers.Get("Content-Type")).has_value();
}

bool isUrlEncoded(const http::Request& req) {
  auto type = web::ParseMediaType(req.headers.Get("Content-Type"));
  return type.ok() && type->type == "application/x-www-form-urlencoded";
}

bool refuse(Context& ctx, int status, std::string_view body) {
  ctx.Response().CloseAfter();
  ctx.Answer(status, messages::kTextPlain, body);
  return false;
}

// The copy of the body, bounded by maxCopyBodyBytes (declared or read).
bool copyBody(Context& ctx, const Config& config) {
  auto& req = ctx.Request();
  const uint64_t limit = config.maxCopyBodyBytes;
  const auto declared = req.ContentLength();
  if (declared && *declared > limit) {
    return refuse(ctx, 413, messages::kEntityTooLarge);
  }
  auto body = base::ReadAll(req.Body(), limit);
  if (!body) {
    return body.error().code == base::ErrorCode::kTooLarge
               ? refuse(ctx, 413, messages::kEntityTooLarge)
               : refuse(ctx, 400, messages::kBadRequest);
  }
  ctx.MutableBody() = std::move(*body);
  return true;
}

// Form errors are ignored, except a form beyond its bounds, which would
// otherwise fill memory or disk.
bool readMultipart(Context& ctx, const Config& config) {
  auto& req = ctx.Request();
  web::MultipartLimits limits;
  limits.maxMemory = config.maxMemory;
  limits.maxFileBytes = config.maxUploadBytes;
  auto form = web::ReadMultipartForm(
      req.Body(), *web::FormDataBoundary(req.headers.Get("Content-Type")), limits);
  if (form) {
    ctx.MutableForm().Merge(form->values);
    ctx.Files() = std::move(*form);
  } else if (form.error().code == base::ErrorCode::kTooLarge) {
    return refuse(ctx, 413, messages::kEntityTooLarge);
  }
  return true;
}

bool readUrlEncoded(Context& ctx, bool copied) {
  web::Values body;
  base::Status read;
  if (copied) {
    base::StringReader reader(ctx.Body());
    read = web::ReadUrlEncodedForm(reader, body);
  } else {
    read = web::ReadUrlEncodedForm(ctx.Request().Body(), body);
  }
  if (!read && read.error().code == base::ErrorCode::kTooLarge) {
    return refuse(ctx, 413, messages::kEntityTooLarge);
  }
  ctx.MutableForm().Merge(body);
  return true;
}

}  // namespace

bool ReadRequestBody(Context& ctx, const Config& config) {
  const bool multipart = isMultipart(ctx.Request());
  const bool copied = config.copyRequestBody && !multipart;
  if (copied && !copyBody(ctx, config)) {
    return false;
  }
  if (multipart) {
    return readMultipart(ctx, config);
  }
  if (isUrlEncoded(ctx.Request())) {
    return readUrlEncoded(ctx, copied);
  }
  return true;
}

}  // namespace cairn
