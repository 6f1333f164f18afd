#include "json/value.hpp"

#include "base/numbers.hpp"

namespace json {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.boolean_ = b;
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}

Value Value::Int(int64_t n) {
  return Number(std::to_string(n));
}

Value Value::String(std::string text) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

std::optional<int64_t> Value::int64() const {
  if (kind_ != Kind::Number || text_.find_first_of(".eE") != std::string::npos) {
    return std::nullopt;
  }
  return base::ParseInt64(text_);
}

Value& Value::Add(Value item) {
  return items_.emplace_back(std::move(item));
}

Value& Value::Add(std::string key, Value value) {
  return members_.emplace_back(Member{std::move(key), std::move(value)}).value;
}

}  // namespace json
