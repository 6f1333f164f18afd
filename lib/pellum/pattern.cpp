#include "pellum/pattern.hpp"

namespace pellum {
namespace {

bool isBreak(char c) {
  return c == '/' || c == '.' || c == ';' || c == ',';
}

}  // namespace

Pattern::Pattern(std::string_view text) : text_(text) {
  std::string literal;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ':' && i > 0 && isBreak(text[i - 1])) {
      size_t end = i + 1;
      while (end < text.size() && !isBreak(text[end])) {
        ++end;
      }
      Part part;
      part.literal = std::move(literal);
      literal.clear();
      part.name = std::string(text.substr(i + 1, end - i - 1));
      part.stop = end < text.size() ? text[end] : '/';
      parts_.push_back(std::move(part));
      i = end;
      continue;
    }
    literal.push_back(c);
    ++i;
  }
  tail_ = std::move(literal);
}

bool Pattern::Match(std::string_view path, Params* params) const {
  const size_t before = params != nullptr ? params->size() : 0;
  auto fail = [&] {
    if (params != nullptr) {
      params->resize(before);
    }
    return false;
  };
  std::string_view rest = path;
  for (const auto& part : parts_) {
    if (rest.substr(0, part.literal.size()) != part.literal) {
      return fail();
    }
    rest.remove_prefix(part.literal.size());
    size_t n = 0;
    while (n < rest.size() && rest[n] != '/' && rest[n] != part.stop) {
      ++n;
    }
    if (n == 0) {
      return fail();
    }
    if (params != nullptr) {
      params->emplace_back(part.name, std::string(rest.substr(0, n)));
    }
    rest.remove_prefix(n);
  }
  return rest == tail_ ? true : fail();
}

}  // namespace pellum
