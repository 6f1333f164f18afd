// The annotated routes of the controllers, one entry per action: the
// action's name, its pattern under the controller's mount point, the allowed
// methods and its parameters.
#include "cairn/namespace.hpp"
#include "controllers/post.hpp"
#include "routers/router.hpp"

namespace routers {

void LoadCommentRoutes() {
  auto& table = cairn::GlobalControllerRouter();
  const std::string key = controllers::kPostControllerKey;
  // @router / [post]
  table.Append(key, {"Post", "/", {"post"}, {}});
  // @router /:id [get]
  table.Append(key, {"Get", "/:id", {"get"}, {}});
  // @router /:id [put]
  table.Append(key, {"Put", "/:id", {"put"}, {}});
  // @router /:id [delete]
  table.Append(key, {"Delete", "/:id", {"delete"}, {}});
}

}  // namespace routers
