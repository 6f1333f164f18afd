#pragma once
#include "cairn/controller.hpp"
#include "mosaic/mosaic.hpp"
#include "tessel-common/kept_mosaics.hpp"

namespace controllers {

// "/": GET shows the upload page, POST makes the mosaic and shows the result.
// Every other method is the base controller's 405.
class MainController : public cairn::Controller {
 public:
  void Get() override;
  // The mosaic is made on the mosaic pool; the answer is deferred until it
  // is done and completed on the request's loop.
  void Post() override;

 private:
  void answer(base::Result<mosaic::MosaicResult, mosaic::MosaicError> made,
              tessel::Offered offered);

  mosaic::MosaicLook look_;  // as the form asked, for a page that keeps it
  int64_t tileSize_ = 0;
};

// "/mosaics/:link" and "/mosaics/:link/:file": a kept mosaic as a JPEG
// file, or a page that says it has gone (410) or never was (404).
class DownloadController : public cairn::Controller {
 public:
  void Get() override;
  void Head() override;
};

}  // namespace controllers
