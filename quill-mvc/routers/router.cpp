#include "routers/router.hpp"

#include "cairn/namespace.hpp"
#include "controllers/post.hpp"

namespace routers {

void Init(cairn::App& app) {
  LoadCommentRoutes();
  auto ns = cairn::NewNamespace(
      "/v1", cairn::NSNamespace(
                 "/post", cairn::NSInclude(controllers::kPostControllerKey,
                                           cairn::MakeFactory<controllers::PostController>())));
  app.AddNamespace(ns);
}

}  // namespace routers
