#include "pg/statement.hpp"

#include <utility>

namespace pg {

void Params::Int8(int64_t n) {
  std::string bytes(8, '\0');
  auto u = static_cast<uint64_t>(n);
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  values_.push_back(std::move(bytes));
  lengths_.push_back(8);
  formats_.push_back(1);
}

void Params::Text(std::string_view text) {
  values_.emplace_back(text);
  lengths_.push_back(static_cast<int>(text.size()));
  formats_.push_back(1);
}

std::vector<const char*> Params::pointers() const {
  std::vector<const char*> out;
  out.reserve(values_.size());
  for (const auto& v : values_) {
    out.push_back(v.data());
  }
  return out;
}

}  // namespace pg
