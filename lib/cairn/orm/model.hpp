#pragma once
// How a model type is described to the ORM: its name and its fields, each a
// name and a member pointer. Table and column names come from these names by
// the naming rule; the integer field named "Id" is the generated key.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cairn::orm {

// Lower case, with an underscore before each capital that is not the first
// character: "Posts" -> "posts", "AuthorName" -> "author_name".
std::string SnakeName(std::string_view name);

// Double-quoted SQL identifier, inner double quotes doubled.
std::string QuoteIdentifier(std::string_view name);

enum class FieldKind { Int64, Text };

// One field as the registry keeps it: the member is reached through
// `locate`, which maps a record's address to the member's address.
struct FieldInfo {
  std::string name;
  std::string column;
  FieldKind kind = FieldKind::Text;
  std::function<void*(void*)> locate;

  int64_t& Int(void* record) const { return *static_cast<int64_t*>(locate(record)); }
  std::string& Text(void* record) const { return *static_cast<std::string*>(locate(record)); }
};

// A field of the model type T, as RegisterModel takes it.
template <class T>
struct Field {
  Field(std::string_view fieldName, int64_t T::*member)
      : name(fieldName),
        kind(FieldKind::Int64),
        locate([member](void* record) -> void* { return &(static_cast<T*>(record)->*member); }) {}
  Field(std::string_view fieldName, std::string T::*member)
      : name(fieldName),
        kind(FieldKind::Text),
        locate([member](void* record) -> void* { return &(static_cast<T*>(record)->*member); }) {}

  std::string_view name;
  FieldKind kind;
  std::function<void*(void*)> locate;
};

}  // namespace cairn::orm
