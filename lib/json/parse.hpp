#pragma once
// Strict JSON parsing (RFC 8259 grammar) into a Value tree.
//   - Inside strings, bytes that are not valid UTF-8 are read as U+FFFD, as
//     are unpaired surrogate escapes; raw control bytes are an error.
//   - Containers nest at most kMaxDepth deep, so hostile input such as
//     "[[[[..." is refused instead of exhausting the stack.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/value.hpp"

namespace json {

inline constexpr size_t kMaxDepth = 1000;

struct ParseError {
  enum class Code {
    NoValue,  // the text is empty or blank (ParseFirst only)
    Syntax,   // not well-formed JSON
    TooDeep,  // nesting beyond kMaxDepth
  };
  Code code = Code::Syntax;
  size_t offset = 0;  // byte offset where the problem was found
  std::string message;
};

template <class T>
using ParseResult = base::Result<T, ParseError>;

// A whole document: one value, surrounded by whitespace at most. Anything
// else after the value makes the document not well-formed.
ParseResult<Value> Parse(std::string_view document);

// The first value of a text, as a stream decoder reads it: leading
// whitespace is skipped and whatever follows the value is not looked at.
// Empty or blank text fails with Code::NoValue. `consumed`, when given,
// receives the offset just past the value.
ParseResult<Value> ParseFirst(std::string_view text, size_t* consumed = nullptr);

}  // namespace json
