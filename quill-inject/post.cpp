#include "post.hpp"

#include "base/numbers.hpp"
#include "post/data.hpp"
#include "varnel/binding.hpp"
#include "varnel/render.hpp"

namespace quill {

void Retrieve(varnel::Context& ctx) {
  const int64_t id = base::SaturatingParseInt64(ctx.Param("id"));
  auto loaded = post::retrieve(id);
  if (!loaded) {
    ctx.Response().WriteHeader(404);
    return;
  }
  ctx.Set<post::Post>(std::move(loaded.value()));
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
  auto& p = ctx.Get<post::Post>();
  ctx.Response().WriteHeader(p.create() ? 200 : 500);
}

void HandlePut(varnel::Context& ctx) {
  ctx.Response().WriteHeader(ctx.Get<post::Post>().update() ? 200 : 500);
}

void HandleDelete(varnel::Context& ctx) {
  ctx.Response().WriteHeader(ctx.Get<post::Post>().Delete() ? 200 : 500);
}

}  // namespace quill
