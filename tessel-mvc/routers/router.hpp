#pragma once
#include "cairn/app.hpp"

namespace routers {

// Binds "/" to MainController; the request's method picks the action.
void Init(cairn::App& app);

}  // namespace routers
