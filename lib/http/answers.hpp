#pragma once
// Answers that the HTTP core and the frameworks give the same way.
#include "http/message.hpp"

namespace http {

// Drops whatever the response holds and answers 500 with a plain-text
// "Internal Server Error": a handler failed, or a deferred response was
// abandoned before anything was written. Whether the connection closes
// after it is the caller's choice.
void AnswerInternalError(ResponseWriter& writer);

}  // namespace http
