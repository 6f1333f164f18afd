#pragma once
// The calling thread's stack, for the traces that the frameworks' recovery
// layers log with a failed request.
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class StackTrace {
 public:
  struct Frame {
    std::string function;  // demangled; empty when the binary has no name for it
    std::string address;   // the frame as an address and module, when it has no name
    std::string file;      // empty when there is no debug information
    size_t line = 0;
  };

  // The stack of Capture's caller, less its `skip` innermost frames, at
  // most `maxDepth` frames. Only return addresses are taken (cheap enough
  // for a throw); names are looked up when the frames are read.
  static StackTrace Capture(size_t skip = 0, size_t maxDepth = std::numeric_limits<size_t>::max());

  // The frames, innermost first, up to and including the first whose
  // function `isLast` accepts: the point where a request entered the
  // framework, below which every request's stack is the same.
  std::vector<Frame> Frames(const std::function<bool(std::string_view function)>& isLast) const;

 private:
  struct Addresses;
  explicit StackTrace(std::shared_ptr<const Addresses> addresses);

  std::shared_ptr<const Addresses> addresses_;
};

}  // namespace base
