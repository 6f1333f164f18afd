#include "handlers.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "base/numbers.hpp"
#include "base/settings.hpp"
#include "http/answers.hpp"
#include "json/write.hpp"
#include "pellum/failure.hpp"
#include "post/data.hpp"

namespace quill_mux {
namespace {

using post::Post;

constexpr std::string_view kCannotGet = "Cannot get post";
constexpr std::string_view kCannotCreate = "Cannot create post";
constexpr std::string_view kCannotUpdate = "Cannot update post";
constexpr std::string_view kCannotDelete = "Cannot delete post";
constexpr std::string_view kTooLarge = "Request body too large";

void errorAnswer(http::ResponseWriter& w, int status, std::string_view message) {
  std::string body(message);
  body += '\n';
  http::AnswerText(w, status, body);
}

// The identifier in the path: a decimal number with an optional sign,
// saturating at the 64-bit limits; anything else is 0.
int64_t pathId(const pellum::Context& ctx) {
  return base::SaturatingParseInt64(ctx.Param("id"));
}

// The body of a POST or PUT as far as it could be read: its bytes, or why
// there are none.
struct Body {
  enum Problem { kNone, kUndeclaredLength, kBeyondBound };
  Problem problem = kNone;
  std::string bytes;
};

// Reads the body up to its declared length into a zero-filled buffer of
// exactly that length; a body that ends early leaves the rest zero. A body
// of undeclared length (chunked) cannot be read this way, and a declared
// length above the bound is refused before anything is allocated.
Body readDeclaredBody(http::Request& req) {
  if (req.Chunked()) {
    return {Body::kUndeclaredLength, {}};
  }
  const uint64_t declared = req.ContentLength().value_or(0);
  if (declared > MaxBodyBytes()) {
    return {Body::kBeyondBound, {}};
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
  return {Body::kNone, std::move(buffer)};
}

// The body's bytes; for a body that could not be read, the answer instead
// (a failure of the request for one of undeclared length, 413 for one too
// large) and nullptr.
const std::string* usableBody(const Body& body, http::ResponseWriter& w) {
  switch (body.problem) {
    case Body::kUndeclaredLength:
      pellum::Fail("request body of undeclared length (chunked transfer coding)");
    case Body::kBeyondBound:
      errorAnswer(w, 413, kTooLarge);
      return nullptr;
    case Body::kNone:
      break;
  }
  return &body.bytes;
}

}  // namespace

uint64_t MaxBodyBytes() {
  static const uint64_t limit = base::Number("QUILL_MAX_BODY_BYTES");
  return limit;
}

// Each handler reads what it needs of the request (its body has arrived
// whole before the handler runs), runs its statements on the request's
// event loop and answers from their replies.

void HandleGet(pellum::Context& ctx, http::ResponseWriter& w, http::Request&) {
  http::Later later = w.Defer();
  post::retrieveOn(later.Loop(), pathId(ctx), [later, &w](base::Result<Post> post) mutable {
    later.Finish([&] {
      if (!post) {
        errorAnswer(w, 404, kCannotGet);
        return;
      }
      const std::string body = ToJson(*post, json::Layout::Indented("", "\t\t"));
      w.Header().Set("Content-Type", "application/json");
      w.Write(body);
    });
  });
}

void HandlePost(pellum::Context&, http::ResponseWriter& w, http::Request& req) {
  const Body body = readDeclaredBody(req);
  const std::string* bytes = usableBody(body, w);
  if (bytes == nullptr) {
    return;
  }
  Post post;
  (void)ReadJson(*bytes, post);  // whatever the reading applied stays applied
  http::Later later = w.Defer();
  post::createOn(later.Loop(), std::move(post), [later, &w](base::Result<Post> created) mutable {
    later.Finish([&] {
      if (!created) {
        errorAnswer(w, 500, kCannotCreate);
      }
    });
  });
}

void HandlePut(pellum::Context& ctx, http::ResponseWriter& w, http::Request& req) {
  auto body = std::make_shared<const Body>(readDeclaredBody(req));
  http::Later later = w.Defer();
  auto merge = [later, body, &w](base::Result<Post> post) mutable {
    if (!post) {
      later.Finish([&] { errorAnswer(w, 404, kCannotGet); });
      return;
    }
    later.Run([&] {
      const std::string* bytes = usableBody(*body, w);
      if (bytes == nullptr) {
        later.Finish([] {});
        return;
      }
      // An "id" member in the body replaces the identifier, so the update
      // then goes to the row the body names.
      (void)ReadJson(*bytes, *post);
      post::updateOn(later.Loop(), *post, [later, &w](base::Status status) mutable {
        later.Finish([&] {
          if (!status) {
            errorAnswer(w, 500, kCannotUpdate);
          }
        });
      });
    });
  };
  post::retrieveOn(later.Loop(), pathId(ctx), std::move(merge));
}

void HandleDelete(pellum::Context& ctx, http::ResponseWriter& w, http::Request&) {
  http::Later later = w.Defer();
  auto found = [later, &w](base::Result<Post> post) mutable {
    if (!post) {
      later.Finish([&] { errorAnswer(w, 404, kCannotGet); });
      return;
    }
    post::DeleteOn(later.Loop(), *post, [later, &w](base::Status status) mutable {
      later.Finish([&] {
        if (!status) {
          errorAnswer(w, 500, kCannotDelete);
        }
      });
    });
  };
  post::retrieveOn(later.Loop(), pathId(ctx), std::move(found));
}

}  // namespace quill_mux
