#pragma once
// Binding request bodies to records before the handler runs.
#include <cstddef>
#include <optional>

#include "json/value.hpp"
#include "varnel/context.hpp"
#include "web/multipart.hpp"

namespace varnel {

// The multipart/form-data body of the request. A request without a
// multipart Content-Type (or without a boundary) gives an empty form. A
// body that cannot be read (malformed, cut off, beyond the limits) fails the
// request. File content beyond `limits.maxMemory` goes to temporary files,
// which disappear when the last copy of the form's file parts is gone.
web::Form ReadMultipart(Context& ctx, const web::MultipartLimits& limits = {});

// Binding stage: reads the form and leaves a T filled by
// `fill(const web::Form&, T&)` in the context.
template <class T, class Fill>
HandlerFunc MultipartForm(Fill fill, web::MultipartLimits limits = {}) {
  return [fill = std::move(fill), limits](Context& ctx) {
    const web::Form form = ReadMultipart(ctx, limits);
    T bound{};
    fill(form, bound);
    ctx.Set<T>(std::move(bound));
  };
}

// The first JSON value of the request body, whatever its Content-Type. The
// body is read up to `limit` bytes: a first value complete within them is
// used and the rest is not read; a larger body without one answers 413 with
// "Request body too large" (the result is then nullopt and the context
// Written()). An empty, blank or
// malformed body gives nullopt; a body that breaks off answers 400.
// A body read by ReadJsonBodyFirst is not read again: its outcome answers.
std::optional<json::Value> ReadJsonBody(Context& ctx, size_t limit);

// What reading the body as ReadJsonBody does found, before it answers.
struct JsonBodyRead {
  enum Outcome { kRead, kBrokeOff, kTooLarge };
  Outcome outcome = kRead;
  std::optional<json::Value> value;  // with kRead: the first value, if any
};
JsonBodyRead ReadJsonBodyAhead(http::Request& request, size_t limit);
// The answer ReadJsonBody gives for what was read.
std::optional<json::Value> AnswerJsonBody(Context& ctx, JsonBodyRead read);

// Stage: reads the body now, on the handler's thread, and leaves what it
// found for the JSON binding later in the chain, which answers from it as
// if it read the body itself. A route whose binding comes after a handler
// that waits (a Later) reads the body where a slow sender may block.
HandlerFunc ReadJsonBodyFirst(size_t limit);

// Binding stage: decodes the first JSON value of the body with
// `read(const json::Value&, T&)` over a T (the one already in the context
// when `overExisting`, else a fresh one) and leaves it in the context.
// Decoding failures are not reported: T keeps whatever was applied.
template <class T, class Read>
HandlerFunc JsonBody(Read read, size_t limit, bool overExisting = false) {
  return [read = std::move(read), limit, overExisting](Context& ctx) {
    T bound{};
    if (overExisting) {
      if (T* existing = ctx.Find<T>()) {
        bound = *existing;
      }
    }
    const auto value = ReadJsonBody(ctx, limit);
    if (ctx.Written()) {
      return;
    }
    if (value) {
      (void)read(*value, bound);
    }
    ctx.Set<T>(std::move(bound));
  };
}

}  // namespace varnel
