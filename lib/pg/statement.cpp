#include "pg/statement.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace pg {

void PreparedSlots::checkOwner(const Statement& st) const {
  const char* owner = names_[st.slot];
  if (owner != nullptr && owner != st.name && std::strcmp(owner, st.name) != 0) {
    std::fprintf(stderr, "pg: statements \"%s\" and \"%s\" were both given slot %zu\n", owner,
                 st.name, st.slot);
    std::abort();
  }
}

bool PreparedSlots::Has(const Statement& st) const {
  if (st.slot >= names_.size()) {
    return false;
  }
  checkOwner(st);
  return names_[st.slot] != nullptr;
}

void PreparedSlots::Set(const Statement& st, bool prepared) {
  if (st.slot >= names_.size()) {
    if (!prepared) {
      return;
    }
    names_.resize(st.slot + 1, nullptr);
  }
  checkOwner(st);
  names_[st.slot] = prepared ? st.name : nullptr;
}
namespace {

// Appends `n` in network byte order, as `bytes` bytes.
void appendBigEndian(std::string& out, uint64_t n, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
}

}  // namespace

void Params::Int8(int64_t n) {
  std::string bytes;
  appendBigEndian(bytes, static_cast<uint64_t>(n), 8);
  values_.push_back(std::move(bytes));
  lengths_.push_back(8);
  formats_.push_back(1);
}

// The binary form of an array: dimensions, a has-NULLs flag, the element
// type, each dimension's length and lower bound, then each element with
// its length.
void Params::Int8Array(std::span<const int64_t> values) {
  std::string bytes;
  bytes.reserve(20 + 12 * values.size());
  appendBigEndian(bytes, values.empty() ? 0 : 1, 4);
  appendBigEndian(bytes, 0, 4);
  appendBigEndian(bytes, static_cast<uint64_t>(Type::kInt8), 4);
  if (!values.empty()) {
    appendBigEndian(bytes, values.size(), 4);
    appendBigEndian(bytes, 1, 4);
  }
  for (const int64_t n : values) {
    appendBigEndian(bytes, 8, 4);
    appendBigEndian(bytes, static_cast<uint64_t>(n), 8);
  }
  lengths_.push_back(static_cast<int>(bytes.size()));
  values_.push_back(std::move(bytes));
  formats_.push_back(1);
}

std::optional<int64_t> Params::Int8At(int i) const {
  if (i < 0 || i >= count() || formats_[static_cast<size_t>(i)] != 1 ||
      lengths_[static_cast<size_t>(i)] != 8) {
    return std::nullopt;
  }
  uint64_t n = 0;
  for (const char c : values_[static_cast<size_t>(i)]) {
    n = (n << 8) | static_cast<unsigned char>(c);
  }
  return static_cast<int64_t>(n);
}

void Params::Text(std::string_view text) {
  values_.emplace_back(text);
  lengths_.push_back(static_cast<int>(text.size()));
  formats_.push_back(1);
}

size_t Params::Bytes() const {
  size_t bytes = 0;
  for (const auto& v : values_) {
    bytes += v.size();
  }
  return bytes;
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
