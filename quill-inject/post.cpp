#include "post.hpp"

#include <utility>

#include "base/numbers.hpp"
#include "post/data.hpp"
#include "varnel/binding.hpp"
#include "varnel/render.hpp"

namespace quill {
namespace {

// The handlers run their statements on the request's event loop and
// continue the chain from the reply.

// Continues the chain with the outcome of a statement whose answer is its
// status alone: 200 when it succeeded, else 500.
template <class Outcome>
std::function<void(Outcome)> answerStatus(varnel::Later later, varnel::Context& ctx) {
  return [later, &ctx](Outcome outcome) mutable {
    const int code = outcome.ok() ? 200 : 500;
    later.Continue([&ctx, code] { ctx.Response().WriteHeader(code); });
  };
}

}  // namespace

void Retrieve(varnel::Context& ctx) {
  const int64_t id = base::SaturatingParseInt64(ctx.Param("id"));
  varnel::Later later(ctx);
  post::retrieveOn(later.Loop(), id, [later, &ctx](base::Result<post::Post> post) mutable {
    later.Continue([&ctx, post = std::move(post)]() mutable {
      if (!post) {
        ctx.Response().WriteHeader(404);
        return;
      }
      ctx.Set<post::Post>(std::move(post.value()));
    });
  });
}

varnel::HandlerFunc BindNewPost(size_t maxBodyBytes) {
  return varnel::JsonBody<post::Post>(
      [](const json::Value& value, post::Post& p) { return post::ReadJson(value, p); },
      maxBodyBytes);
}

varnel::HandlerFunc BindPostUpdate(size_t maxBodyBytes) {
  return varnel::JsonBody<post::Post>(
      [](const json::Value& value, post::Post& p) {
        const int64_t id = p.Id;
        auto status = post::ReadJson(value, p);
        p.Id = id;
        return status;
      },
      maxBodyBytes, /*overExisting=*/true);
}

void HandleGet(varnel::Context& ctx) {
  varnel::WriteJSON(ctx.Response(), 200, post::ToJson(ctx.Get<post::Post>()));
}

void HandlePost(varnel::Context& ctx) {
  post::Post p = ctx.Get<post::Post>();
  varnel::Later later(ctx);
  post::createOn(later.Loop(), std::move(p), answerStatus<base::Result<post::Post>>(later, ctx));
}

void HandlePut(varnel::Context& ctx) {
  const post::Post& p = ctx.Get<post::Post>();
  varnel::Later later(ctx);
  post::updateOn(later.Loop(), p, answerStatus<base::Status>(later, ctx));
}

void HandleDelete(varnel::Context& ctx) {
  const post::Post& p = ctx.Get<post::Post>();
  varnel::Later later(ctx);
  post::DeleteOn(later.Loop(), p, answerStatus<base::Status>(later, ctx));
}

}  // namespace quill
