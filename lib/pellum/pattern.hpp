#pragma once
// Route patterns: literal text with named parameters, as in "/post/:id".
//
// A parameter is a colon that follows one of '/', '.', ';' or ',', and a name
// that runs up to the next of those four characters or to the end. The text
// before a parameter (the character before the colon included) is a literal,
// and so is the text after the last parameter.
//
// Matching takes each parameter in turn: the literal before it must begin
// the rest of the path and is removed; the value is then the longest run of
// characters holding neither '/' nor the character that follows the name in
// the pattern; an empty value fails. What is left after the last parameter
// must equal the final literal exactly.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellum {

// Path parameters of a match, name to text, in pattern order.
using Params = std::vector<std::pair<std::string, std::string>>;

class Pattern {
 public:
  explicit Pattern(std::string_view text);

  // Matches a decoded path (no query). On success the parameters are
  // appended to `params` when it is given.
  bool Match(std::string_view path, Params* params = nullptr) const;

  const std::string& text() const { return text_; }

 private:
  struct Part {
    std::string literal;  // text before the parameter
    std::string name;     // the parameter's name
    char stop = '/';      // ends the value besides '/'
  };
  std::string text_;
  std::vector<Part> parts_;
  std::string tail_;  // literal after the last parameter
};

}  // namespace pellum
