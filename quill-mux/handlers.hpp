#pragma once
// The HTTP handlers of quill-mux, on top of the post store.
//
// Every error answer is the status, Content-Type "text/plain; charset=utf-8"
// and the message with a line feed; success answers of POST, PUT and DELETE
// are 200 with an empty body.
#include <cstdint>

#include "base/result.hpp"
#include "http/message.hpp"
#include "pellum/context.hpp"

namespace quill_mux {

// The largest declared body that POST and PUT accept: QUILL_MAX_BODY_BYTES,
// else its default (base/settings.hpp). Read once, on the first call; call it at
// start-up to fix it there.
uint64_t MaxBodyBytes();

// GET /post/:id (and HEAD): the record as indented JSON, or 404.
void HandleGet(pellum::Context& ctx, http::ResponseWriter& w, http::Request& req);
// POST /post: creates a post from the JSON body.
void HandlePost(pellum::Context& ctx, http::ResponseWriter& w, http::Request& req);
// PUT /post/:id: the JSON body merged over the stored record, written back
// to the row its "id" names (the path's row unless the body names another).
void HandlePut(pellum::Context& ctx, http::ResponseWriter& w, http::Request& req);
// DELETE /post/:id.
void HandleDelete(pellum::Context& ctx, http::ResponseWriter& w, http::Request& req);

}  // namespace quill_mux
