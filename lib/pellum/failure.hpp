#pragma once
// Handler failures. A handler that cannot go on throws; the shell's recovery
// layer catches it, logs "panic: " with the description and a trace of the
// call chain, and answers 500. A Failure is no base::Error: it never crosses
// a module boundary as a value, only from a handler to its framework's
// recovery layer, the one place where the system throws by design.
//
// The trace of an ordinary exception can only be taken where it is caught,
// after the stack has unwound. Failure records the call chain where it is
// made, so a handler that throws it (through Fail) gets a trace that shows
// the failing code itself.
#include <memory>
#include <stdexcept>
#include <string>

namespace pellum {

class Failure : public std::runtime_error {
 public:
  // Captures the call chain of the caller (addresses only; names and lines
  // are looked up when the trace is printed).
  explicit Failure(const std::string& what);

  // The recorded call chain, one frame per line.
  std::string Trace() const;

  struct Frames;

 private:
  std::shared_ptr<const Frames> frames_;
};

// Throws a Failure with the description.
[[noreturn]] void Fail(const std::string& what);

// The call chain of the caller, one frame per line.
std::string TraceHere();

}  // namespace pellum
