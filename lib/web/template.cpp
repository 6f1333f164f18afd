#include "web/template.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "web/template_tree.hpp"

namespace web {

// ---- Value ----

Value::Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
Value::Value(std::string_view s) : v_(std::make_shared<const std::string>(s)) {}
Value::Value(const char* s) : v_(std::make_shared<const std::string>(s)) {}
Value::Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}
Value::Value(Map map) : v_(std::make_shared<const Map>(std::move(map))) {}

Value::Value(const std::map<std::string, std::string>& texts) {
  Map map;
  for (const auto& [key, text] : texts) {
    map.emplace(key, Value(text));
  }
  v_ = std::make_shared<const Map>(std::move(map));
}

ValueKind Value::Kind() const {
  static constexpr ValueKind kKinds[] = {ValueKind::Null,   ValueKind::Bool,   ValueKind::Int,
                                         ValueKind::Double, ValueKind::String, ValueKind::List,
                                         ValueKind::Map};
  return kKinds[v_.index()];
}

bool Value::Truth() const {
  switch (Kind()) {
    case ValueKind::Null:
      return false;
    case ValueKind::Bool:
      return std::get<bool>(v_);
    case ValueKind::Int:
      return std::get<int64_t>(v_) != 0;
    case ValueKind::Double:
      return std::get<double>(v_) != 0;
    case ValueKind::String:
      return !AsString().empty();
    case ValueKind::List:
      return !AsList()->empty();
    case ValueKind::Map:
      return !AsMap()->empty();
  }
  return false;
}

bool Value::AsBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}

int64_t Value::AsInt() const {
  if (const auto* i = std::get_if<int64_t>(&v_)) {
    return *i;
  }
  if (const auto* d = std::get_if<double>(&v_)) {
    return static_cast<int64_t>(*d);
  }
  return 0;
}

double Value::AsDouble() const {
  if (const auto* d = std::get_if<double>(&v_)) {
    return *d;
  }
  if (const auto* i = std::get_if<int64_t>(&v_)) {
    return static_cast<double>(*i);
  }
  return 0;
}

std::string_view Value::AsString() const {
  const auto* s = std::get_if<std::shared_ptr<const std::string>>(&v_);
  return s != nullptr ? std::string_view(**s) : std::string_view();
}

const Value::List* Value::AsList() const {
  const auto* l = std::get_if<std::shared_ptr<const List>>(&v_);
  return l != nullptr ? l->get() : nullptr;
}

const Value::Map* Value::AsMap() const {
  const auto* m = std::get_if<std::shared_ptr<const Map>>(&v_);
  return m != nullptr ? m->get() : nullptr;
}

const Value* Value::Find(std::string_view key) const {
  const Map* map = AsMap();
  if (map == nullptr) {
    return nullptr;
  }
  const auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

std::string Value::Text() const {
  switch (Kind()) {
    case ValueKind::Null:
      return {};
    case ValueKind::Bool:
      return AsBool() ? "true" : "false";
    case ValueKind::Int:
      return std::to_string(AsInt());
    case ValueKind::Double: {
      const double d = AsDouble();
      if (std::isnan(d)) {
        return "NaN";
      }
      if (std::isinf(d)) {
        return d > 0 ? "+Inf" : "-Inf";
      }
      char buffer[64];
      const auto result =
          std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general);
      return std::string(buffer, result.ptr);
    }
    case ValueKind::String:
      return std::string(AsString());
    case ValueKind::List: {
      std::string out = "[";
      for (const auto& item : *AsList()) {
        if (out.size() > 1) {
          out += ' ';
        }
        out += item.Text();
      }
      return out + "]";
    }
    case ValueKind::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : *AsMap()) {
        if (!first) {
          out += ' ';
        }
        first = false;
        out += key + ":" + item.Text();
      }
      return out + "]";
    }
  }
  return {};
}

// ---- Set ----

Set::Set() : data_(std::make_shared<detail::SetData>()) {}

detail::SetData& Set::mutableData() {
  // Copy on write: other copies of the set keep what they had.
  if (data_.use_count() > 1) {
    data_ = std::make_shared<detail::SetData>(*data_);
  }
  return *data_;
}

void Set::AddFuncs(const FuncMap& funcs) {
  auto& data = mutableData();
  for (auto& [name, func] : funcs) {
    data.funcs[name] = func;
  }
}

void Set::SetLimits(const ExecLimits& limits) {
  mutableData().limits = limits;
}

base::Status Set::Parse(const std::string& name, std::string_view text) {
  const auto isFunc = [this](std::string_view fn) {
    return data_->funcs.find(fn) != data_->funcs.end() || detail::IsBuiltinFunc(fn);
  };
  auto trees = detail::ParseTemplate(name, text, isFunc);
  if (!trees) {
    return trees.error();
  }
  for (auto& tree : *trees) {
    if (auto status = detail::EscapeTree(tree); !status) {
      return status;
    }
  }
  auto& data = mutableData();
  bool first = true;
  for (auto& tree : *trees) {
    // A file of {{define}}s only does not replace a template of its name.
    const bool onlyDefines =
        first && trees->size() > 1 &&
        std::all_of(tree.root.begin(), tree.root.end(), [](const detail::Node& node) {
          const auto* t = std::get_if<detail::TextNode>(&node.v);
          return t != nullptr && t->text.find_first_not_of(" \t\r\n") == std::string::npos;
        });
    if (!(onlyDefines && data.trees.count(tree.name) > 0)) {
      std::string treeName = tree.name;
      data.trees[std::move(treeName)] = std::make_shared<const detail::Tree>(std::move(tree));
    }
    first = false;
  }
  return {};
}

bool Set::Has(std::string_view name) const {
  return data_->trees.find(name) != data_->trees.end();
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, tree] : data_->trees) {
    names.push_back(name);
  }
  return names;
}

base::Result<std::string> Set::Execute(std::string_view name, const Value& data) const {
  std::string out;
  if (auto status = ExecuteTo(out, name, data); !status) {
    return status.error();
  }
  return out;
}

base::Status Set::ExecuteTo(std::string& out, std::string_view name, const Value& data) const {
  const auto it = data_->trees.find(name);
  if (it == data_->trees.end()) {
    return base::Error{"html/template: \"" + std::string(name) + "\" is undefined"};
  }
  return detail::ExecuteTree(*data_, *it->second, data, out);
}

}  // namespace web
