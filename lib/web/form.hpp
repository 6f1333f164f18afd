#pragma once
// Form values: query strings and application/x-www-form-urlencoded bodies.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/reader.hpp"
#include "base/result.hpp"

namespace web {

// Names mapped to their values, each name's values in the order they came.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  void Add(std::string name, std::string value);
  // Replaces every value of `name` by this one.
  void Set(std::string name, std::string value);
  // Appends every value of `other`, name by name.
  void Merge(const Values& other);

  // The first value of `name`, or "" when there is none.
  const std::string& Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name` (empty when there is none).
  const std::vector<std::string>& All(std::string_view name) const;

  const Map& Entries() const { return values_; }
  bool Empty() const { return values_.empty(); }

 private:
  Map values_;
};

// Adds the pairs of "a=1&b=2&a=3" to `out`, percent-decoding names and
// values and reading "+" as a space; "a" alone is a = "". Pairs that do not
// decode, and pairs holding ";", are left out; the first such problem is
// returned as the error after every good pair has been added.
base::Status ParseQuery(std::string_view text, Values& out);

// The largest urlencoded body ReadUrlEncodedForm takes by default.
inline constexpr size_t kMaxUrlEncodedBytes = size_t{10} << 20;

// Reads an application/x-www-form-urlencoded body and adds its pairs to
// `out`. A body over `limit` bytes is an error ("form body too large", code
// kTooLarge) and adds nothing.
base::Status ReadUrlEncodedForm(base::Reader& body, Values& out,
                                size_t limit = kMaxUrlEncodedBytes);

}  // namespace web
