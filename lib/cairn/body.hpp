#pragma once
// Reading a request's body before its action runs: the copy that
// "CopyRequestBody" asks for, and the form (urlencoded or multipart).
#include "cairn/config.hpp"
#include "cairn/context.hpp"

namespace cairn {

// Copies the body into ctx.Body() when the configuration asks for it (not
// for multipart bodies), then adds the body's form fields to ctx.Form() and
// its files to ctx.Files(). A malformed form is ignored (the action finds no
// field or file); a body or form beyond its bound answers 413 and a copy
// that cannot be read 400, both closing the connection, and false is
// returned: the request has been answered.
bool ReadRequestBody(Context& ctx, const Config& config);

}  // namespace cairn
