#include "routers/router.hpp"

#include "controllers/default.hpp"

namespace routers {

void Init(cairn::App& app) {
  app.Router<controllers::MainController>("/");
  app.Router<controllers::DownloadController>("/mosaics/:file");
}

}  // namespace routers
