#include "base/stack_trace.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

// Boost.Stacktrace takes the return addresses; the names come from one
// libbacktrace state kept for the life of the process. Boost's own naming
// builds a new state, with its copy of the binary's debug information, for
// every frame it names and never frees it: tens of MiB and tens of
// milliseconds a trace.
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#if __has_include(<backtrace.h>)
#include <backtrace.h>
#else
// libbacktrace's C interface, for compilers that do not see GCC's own
// include directory; the library itself comes with Boost.Stacktrace.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, uintptr_t pc, const char* filename, int lineno,
                                        const char* function);
using backtrace_syminfo_callback = void (*)(void* data, uintptr_t pc, const char* symname,
                                            uintptr_t symval, uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                        backtrace_error_callback error_callback, void* data);
int backtrace_pcinfo(backtrace_state* state, uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, uintptr_t addr, backtrace_syminfo_callback callback,
                      backtrace_error_callback error_callback, void* data);
}
#endif

namespace base {

struct StackTrace::Addresses {
  boost::stacktrace::stacktrace trace;
};

namespace {

// The process's one naming state. libbacktrace reads the debug information
// on first use and keeps it; a state made without thread support is used by
// one thread at a time, hence the lock around every look-up.
class Symbolizer {
 public:
  static Symbolizer& Instance() {
    static Symbolizer symbolizer;
    return symbolizer;
  }

  StackTrace::Frame Name(const void* address) {
    StackTrace::Frame frame;
    const std::lock_guard lock(mutex_);  // guards state_ and its caches
    if (state_ != nullptr) {
      const auto pc = reinterpret_cast<uintptr_t>(address);
      // The debug information gives the file and line (the outermost of a
      // run of inlined functions last); the symbol table, where it has the
      // address, gives the function's full name with its parameters.
      backtrace_pcinfo(state_, pc, &Symbolizer::onSource, &Symbolizer::onError, &frame);
      backtrace_syminfo(state_, pc, &Symbolizer::onSymbol, &Symbolizer::onError, &frame);
    }
    if (!frame.function.empty()) {
      frame.function = boost::core::demangle(frame.function.c_str());
    } else {
      frame.address = describe(address);
    }
    return frame;
  }

 private:
  Symbolizer()
      : state_(backtrace_create_state(nullptr, /*threaded=*/0, &Symbolizer::onError, nullptr)) {}

  static int onSource(void* data, uintptr_t /*pc*/, const char* file, int line,
                      const char* function) {
    auto& frame = *static_cast<StackTrace::Frame*>(data);
    if (file != nullptr) {
      frame.file = file;
    }
    if (function != nullptr) {
      frame.function = function;
    }
    frame.line = line > 0 ? static_cast<size_t>(line) : 0;
    return 0;  // go on to the enclosing functions of an inlined one
  }

  static void onSymbol(void* data, uintptr_t /*pc*/, const char* symbol, uintptr_t /*value*/,
                       uintptr_t /*size*/) {
    if (symbol != nullptr) {
      static_cast<StackTrace::Frame*>(data)->function = symbol;
    }
  }

  static void onError(void* /*data*/, const char* /*message*/, int /*error*/) {
    // A frame without debug information or symbol keeps its address.
  }

  // "0x... in module" for a frame that has no name.
  static std::string describe(const void* address) {
    char hex[2 + 2 * sizeof(void*) + 1];
    std::snprintf(hex, sizeof hex, "0x%0*jx", static_cast<int>(2 * sizeof(void*)),
                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(address)));
    std::string text = hex;
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && *info.dli_fname != '\0') {
      text += " in ";
      text += info.dli_fname;
    }
    return text;
  }

  std::mutex mutex_;
  backtrace_state* state_;  // never freed: libbacktrace has no call for it
};

}  // namespace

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
  auto& symbolizer = Symbolizer::Instance();
  for (const auto& frame : addresses_->trace) {
    Frame named = symbolizer.Name(frame.address());
    const bool last = isLast(named.function);
    frames.push_back(std::move(named));
    if (last) {
      break;
    }
  }
  return frames;
}

}  // namespace base
