#pragma once
// The program's routes: the annotated route list of PostController, mounted
// under the namespace "/v1" with "/post".
#include "cairn/app.hpp"

namespace routers {

// Appends PostController's annotated routes to the framework's table
// (comments_router.cpp, written by hand: one entry per action, each beside
// the annotation it stands for).
void LoadCommentRoutes();

// Loads the route list, then builds the namespace and adds it to the app.
void Init(cairn::App& app);

}  // namespace routers
