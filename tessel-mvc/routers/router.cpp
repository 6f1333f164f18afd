#include "routers/router.hpp"

#include "controllers/default.hpp"

namespace routers {

void Init(cairn::App& app) {
  app.Router<controllers::MainController>("/");
  // A link without and with the name of the instance that keeps it.
  app.Router<controllers::DownloadController>("/mosaics/:link");
  app.Router<controllers::DownloadController>("/mosaics/:link/:file");
}

}  // namespace routers
