#pragma once
// The handlers of the post routes. Each route is a chain: Retrieve loads the
// post named by the path and leaves it in the context, or the JSON body
// binding builds one; the handler then acts on that post.
#include <cstddef>

#include "base/result.hpp"
#include "varnel/context.hpp"

namespace quill {

// Loads the post whose identifier is the path parameter "id" (a decimal
// number, saturated at the 64-bit limits; anything else is 0). Any failure
// to load it answers 404 with an empty body and ends the chain. The chain
// waits for the database on the request's event loop.
void Retrieve(varnel::Context& ctx);

// The body binding of the creation route: the first JSON value of the body
// over an empty post. A body over `maxBodyBytes` answers 413.
varnel::HandlerFunc BindNewPost(size_t maxBodyBytes);
// The body binding of the update route: the first JSON value of the body
// over the post that Retrieve loaded; members the body does not name keep
// their stored values, and the identifier stays the one of the path.
varnel::HandlerFunc BindPostUpdate(size_t maxBodyBytes);

void HandleGet(varnel::Context& ctx);
void HandlePost(varnel::Context& ctx);
void HandlePut(varnel::Context& ctx);
void HandleDelete(varnel::Context& ctx);

}  // namespace quill
