#pragma once
// Reading a JSON object into the fields of a record, member by member.
//
// A member selects the field whose key equals its name exactly, failing that
// the first field whose key equals it ignoring ASCII letter case; members
// that select no field are ignored. Members apply in document order, so a
// later duplicate wins. For a selected field:
//   - null leaves the field as it is;
//   - a value of the field's kind sets it (an integer within 64 signed bits
//     for an integer field, a string for a text field);
//   - a number for a text field stops the reading there: earlier members
//     stay applied, this one and all later ones are not, and it fails;
//   - any other mismatch leaves that field, reading goes on, and the reading
//     fails at the end.
// A top-level value that is not an object changes nothing and fails.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "json/value.hpp"

namespace json {

struct Field {
  std::string_view key;
  std::variant<int64_t*, std::string*> target;
};

// Applies a parsed value to the fields.
base::Status ReadFields(const Value& value, std::span<const Field> fields);

// Parses a whole document, then applies it. A document that is not
// well-formed JSON (an empty one included) fails before anything is applied.
base::Status ReadDocument(std::string_view document, std::span<const Field> fields);

}  // namespace json
