#include "base/stack_trace.hpp"

// Boost.Stacktrace with the libbacktrace back end: frames are named in
// process from the binary's debug information (function, file and line),
// with no helper process started per frame.
#include <boost/stacktrace.hpp>

namespace base {

struct StackTrace::Addresses {
  boost::stacktrace::stacktrace trace;
};

StackTrace::StackTrace(std::shared_ptr<const Addresses> addresses)
    : addresses_(std::move(addresses)) {}

StackTrace StackTrace::Capture(size_t skip, size_t maxDepth) {
  // One more frame for this function itself.
  return StackTrace(std::make_shared<const Addresses>(
      Addresses{boost::stacktrace::stacktrace(skip + 1, maxDepth)}));
}

std::vector<StackTrace::Frame> StackTrace::Frames(
    const std::function<bool(std::string_view function)>& isLast) const {
  std::vector<Frame> frames;
  for (const auto& frame : addresses_->trace) {
    Frame named;
    named.function = frame.name();
    if (named.function.empty()) {
      named.address = boost::stacktrace::to_string(frame);
    }
    named.file = frame.source_file();
    named.line = frame.source_line();
    const bool last = isLast(named.function);
    frames.push_back(std::move(named));
    if (last) {
      break;
    }
  }
  return frames;
}

}  // namespace base
