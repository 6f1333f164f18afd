#include "web/form.hpp"

#include <optional>

#include "web/path.hpp"

namespace web {
namespace {

// The form readers' messages.
constexpr std::string_view kSemicolonInQuery = "invalid semicolon separator in query";
constexpr std::string_view kFormTooLarge = "form body too large";

}  // namespace

void Values::Add(std::string name, std::string value) {
  values_[std::move(name)].push_back(std::move(value));
}

void Values::Set(std::string name, std::string value) {
  auto& list = values_[std::move(name)];
  list.clear();
  list.push_back(std::move(value));
}

void Values::Merge(const Values& other) {
  for (const auto& [name, list] : other.values_) {
    auto& mine = values_[name];
    mine.insert(mine.end(), list.begin(), list.end());
  }
}

const std::string& Values::Get(std::string_view name) const {
  static const std::string kEmpty;
  const auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? kEmpty : it->second.front();
}

bool Values::Has(std::string_view name) const {
  return values_.find(name) != values_.end();
}

const std::vector<std::string>& Values::All(std::string_view name) const {
  static const std::vector<std::string> kNone;
  const auto it = values_.find(name);
  return it == values_.end() ? kNone : it->second;
}

base::Status ParseQuery(std::string_view text, Values& out) {
  std::optional<base::Error> firstError;
  const auto note = [&](base::Error error) {
    if (!firstError) {
      firstError = std::move(error);
    }
  };
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      note(base::Error{std::string(kSemicolonInQuery)});
      continue;
    }
    if (pair.empty()) {
      continue;
    }
    const size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    if (!name) {
      note(name.error());
      continue;
    }
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      note(value.error());
      continue;
    }
    out.Add(std::move(name.value()), std::move(value.value()));
  }
  if (firstError) {
    return *firstError;
  }
  return {};
}

base::Status ReadUrlEncodedForm(base::Reader& body, Values& out, size_t limit) {
  auto text = base::ReadAll(body, limit);
  if (!text) {
    if (text.error().code == base::ErrorCode::kTooLarge) {
      return base::Error{std::string(kFormTooLarge), base::ErrorCode::kTooLarge};
    }
    return text.error();
  }
  return ParseQuery(*text, out);
}

}  // namespace web
