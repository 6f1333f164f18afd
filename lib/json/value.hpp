#pragma once
// A parsed JSON value. Objects keep their members in document order,
// duplicates included; numbers keep their text, so a reader can tell an
// integer from a fraction or an exponent form and check its range itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

class Value {
 public:
  Value() = default;  // null

  static Value Bool(bool b);
  static Value Number(std::string text);  // text must already be a JSON number
  static Value Int(int64_t n);
  static Value String(std::string text);
  static Value Array();
  static Value Object();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }

  // The boolean of a Bool value.
  bool boolean() const { return boolean_; }
  // The decoded text of a String value, the number text of a Number value.
  const std::string& text() const { return text_; }
  // A Number written as an integer (no fraction, no exponent) that fits in
  // 64 signed bits; nullopt for anything else.
  std::optional<int64_t> int64() const;

  // Elements of an Array value, members of an Object value.
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Appends to an Array / Object value; returns the new element.
  Value& Add(Value item);
  Value& Add(std::string key, Value value);

 private:
  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
};

}  // namespace json
