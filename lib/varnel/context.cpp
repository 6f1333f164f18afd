#include "varnel/context.hpp"

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

namespace varnel {

struct Panic::Frames {
  boost::stacktrace::stacktrace stack;
};

namespace {

// Frames are captured as addresses at the throw (cheap) and given names
// only when the trace is printed.
std::string formatFrames(const boost::stacktrace::stacktrace& stack) {
  std::string out;
  for (size_t i = 0; i < stack.size(); ++i) {
    const auto& frame = stack[i];
    std::string name = frame.name();
    if (name.empty()) {
      name = "??";
    }
    out += "\t" + std::to_string(i) + " " + name;
    const std::string file = frame.source_file();
    if (!file.empty()) {
      out += "\n\t\t" + file + ":" + std::to_string(frame.source_line());
    }
    out += "\n";
    // What lies below the framework's entry (the HTTP core, the event
    // loop) is the same for every request.
    if (name.starts_with("varnel::App::Serve")) {
      break;
    }
  }
  return out;
}

}  // namespace

Panic::Panic(std::string message)
    : message_(std::move(message)),
      // The trace starts at the code that made the Panic (or called Fail).
      frames_(std::make_shared<Frames>(Frames{boost::stacktrace::stacktrace(1, 64)})) {}

std::string Panic::Trace() const {
  return formatFrames(frames_->stack);
}

void Fail(std::string message) {
  throw Panic(std::move(message));
}

std::string CurrentTrace() {
  return formatFrames(boost::stacktrace::stacktrace(1, 64));
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

void Context::SetParam(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
}

void Context::missing(const char* typeName) {
  Fail("value not found for type " + boost::core::demangle(typeName));
}

void Context::Run(std::vector<const HandlerFunc*> handlers) {
  chain_ = std::move(handlers);
  next_ = 0;
  Next();
}

void Context::Next() {
  while (next_ < chain_.size() && !Written()) {
    const HandlerFunc& handler = *chain_[next_++];
    handler(*this);
  }
}

void Context::Append(const std::vector<HandlerFunc>& handlers) {
  for (const auto& h : handlers) {
    chain_.push_back(&h);
  }
}

}  // namespace varnel
