#include "pellum/failure.hpp"

#include "base/stack_trace.hpp"

namespace pellum {

struct Failure::Frames {
  base::StackTrace trace;
};

namespace {

// One frame per line, " N# function at file:line". The frames below the
// point where the request entered the layers (the HTTP core's connection
// and event loop) say nothing about the failure and are left out.
std::string format(const base::StackTrace& trace) {
  const auto frames = trace.Frames([](std::string_view function) {
    return function.find("pellum::Mux::ServeHTTP") != std::string_view::npos;
  });
  std::string out;
  size_t index = 0;
  for (const auto& frame : frames) {
    out += ' ';
    out += std::to_string(index++);
    out += "# ";
    out += frame.function.empty() ? frame.address : frame.function;
    if (frame.line != 0) {
      out += " at ";
      out += frame.file;
      out += ':';
      out += std::to_string(frame.line);
    }
    out += '\n';
  }
  return out;
}

}  // namespace

Failure::Failure(const std::string& what)
    : std::runtime_error(what),
      frames_(std::make_shared<Frames>(Frames{base::StackTrace::Capture(1)})) {}

std::string Failure::Trace() const {
  return format(frames_->trace);
}

void Fail(const std::string& what) {
  throw Failure(what);
}

std::string TraceHere() {
  return format(base::StackTrace::Capture(1));
}

}  // namespace pellum
