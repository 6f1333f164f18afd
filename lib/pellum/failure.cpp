#include "pellum/failure.hpp"

// Boost.Stacktrace with the libbacktrace back end: frames are symbolised in
// process from the binary's debug information (function, file and line),
// with no helper process started per frame.
#include <boost/stacktrace.hpp>

namespace pellum {

struct Failure::Frames {
  boost::stacktrace::stacktrace trace;
};

namespace {

// Frames of the capture itself (this function and the one that called it)
// are left out.
constexpr size_t kCaptureFrames = 2;

boost::stacktrace::stacktrace capture() {
  return boost::stacktrace::stacktrace(kCaptureFrames, static_cast<size_t>(-1));
}

}  // namespace

Failure::Failure(const std::string& what)
    : std::runtime_error(what), frames_(std::make_shared<Frames>(Frames{capture()})) {}

std::string Failure::Trace() const {
  return boost::stacktrace::to_string(frames_->trace);
}

void Fail(const std::string& what) {
  throw Failure(what);
}

std::string TraceHere() {
  return boost::stacktrace::to_string(capture());
}

}  // namespace pellum
