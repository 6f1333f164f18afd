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

// One frame per line, " N# function at file:line". The frames below the
// point where the request entered the layers (the HTTP core's connection
// and event loop) say nothing about the failure and are left out.
std::string format(const boost::stacktrace::stacktrace& trace) {
  std::string out;
  size_t index = 0;
  for (const auto& frame : trace) {
    const std::string name = frame.name();
    out += ' ';
    out += std::to_string(index++);
    out += "# ";
    out += name.empty() ? boost::stacktrace::to_string(frame) : name;
    if (const auto line = frame.source_line(); line != 0) {
      out += " at ";
      out += frame.source_file();
      out += ':';
      out += std::to_string(line);
    }
    out += '\n';
    if (name.find("pellum::Mux::ServeHTTP") != std::string::npos) {
      break;
    }
  }
  return out;
}

}  // namespace

Failure::Failure(const std::string& what)
    : std::runtime_error(what), frames_(std::make_shared<Frames>(Frames{capture()})) {}

std::string Failure::Trace() const {
  return format(frames_->trace);
}

void Fail(const std::string& what) {
  throw Failure(what);
}

std::string TraceHere() {
  return format(capture());
}

}  // namespace pellum
