#include "routers/router.hpp"

#include "controllers/default.hpp"

namespace routers {

void Init(cairn::App& app) {
  app.Router<controllers::MainController>("/");
}

}  // namespace routers
