#include "varnel/env.hpp"

#include "base/env.hpp"

namespace varnel {

const std::string& Env() {
  static const std::string mode = base::GetEnvOr("VARNEL_ENV", kDevelopment);
  return mode;
}

bool IsDevelopment() {
  return Env() == kDevelopment;
}

}  // namespace varnel
