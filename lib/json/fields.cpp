#include "json/fields.hpp"

#include <optional>

#include "base/text.hpp"
#include "json/parse.hpp"

namespace json {
namespace {

const Field* selectField(std::span<const Field> fields, std::string_view name) {
  for (const Field& field : fields) {
    if (field.key == name) {
      return &field;
    }
  }
  for (const Field& field : fields) {
    if (base::EqualsIgnoreCase(field.key, name)) {
      return &field;
    }
  }
  return nullptr;
}

const char* kindName(const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

std::string mismatch(const Value& value, const Field& field, const char* fieldKind) {
  std::string what = kindName(value);
  if (value.kind() == Kind::Number) {
    what += " " + value.text();
  }
  return "json: cannot read " + what + " into field \"" + std::string(field.key) + "\" of type " +
         fieldKind;
}

}  // namespace

base::Status ReadFields(const Value& value, std::span<const Field> fields) {
  if (value.kind() != Kind::Object) {
    return base::Error{std::string("json: cannot read ") + kindName(value) + " into a record"};
  }
  std::optional<std::string> firstMismatch;
  for (const Member& member : value.members()) {
    const Field* field = selectField(fields, member.key);
    if (field == nullptr || member.value.isNull()) {
      continue;
    }
    if (auto* const* integer = std::get_if<int64_t*>(&field->target)) {
      if (auto n = member.value.int64()) {
        **integer = *n;
      } else if (!firstMismatch) {
        firstMismatch = mismatch(member.value, *field, "int64");
      }
      continue;
    }
    std::string* text = std::get<std::string*>(field->target);
    if (member.value.kind() == Kind::String) {
      *text = member.value.text();
    } else if (member.value.kind() == Kind::Number) {
      return base::Error{mismatch(member.value, *field, "string")};
    } else if (!firstMismatch) {
      firstMismatch = mismatch(member.value, *field, "string");
    }
  }
  if (firstMismatch) {
    return base::Error{std::move(*firstMismatch)};
  }
  return {};
}

base::Status ReadDocument(std::string_view document, std::span<const Field> fields) {
  auto parsed = Parse(document);
  if (!parsed) {
    return base::Error{"json: " + parsed.error().message};
  }
  return ReadFields(*parsed, fields);
}

}  // namespace json
