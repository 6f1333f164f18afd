#pragma once
#include "cairn/controller.hpp"

namespace controllers {

// "/": GET shows the upload page, POST makes the mosaic and shows the result.
// Every other method is the base controller's 405.
class MainController : public cairn::Controller {
 public:
  void Get() override;
  void Post() override;
};

}  // namespace controllers
