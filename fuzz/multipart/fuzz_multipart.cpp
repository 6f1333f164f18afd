// Reads arbitrary bodies as multipart/form-data with boundary "XyZ", handed
// over in pieces whose size the first byte picks; small limits so that
// spilling and every bound are reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/multipart.hpp"

namespace {

class PieceReader final : public base::Reader {
 public:
  PieceReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min({size, step_, data_.size()});
    data_.copy(buffer, n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t step = bytes[0] % 16 + 1;
  PieceReader reader(std::string_view(reinterpret_cast<const char*>(bytes) + 1, size - 1), step);
  web::MultipartLimits limits;
  limits.maxMemory = 64;
  limits.maxFieldBytes = 4096;
  limits.maxParts = 50;
  limits.maxHeaderBytes = 512;
  auto form = web::ReadMultipartForm(reader, "XyZ", limits);
  if (!form.ok()) {
    return 0;
  }
  // Every file reads back exactly its size.
  for (const auto& [name, parts] : form->files) {
    for (const auto& part : parts) {
      auto opened = part.Open();
      if (!opened.ok()) {
        std::abort();
      }
      auto content = base::ReadAll(**opened, 1 << 20);
      if (!content.ok() || content->size() != part.Size()) {
        std::abort();
      }
    }
  }
  return 0;
}
