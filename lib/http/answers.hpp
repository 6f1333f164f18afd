#pragma once
// Answers that the HTTP core and the frameworks give the same way.
#include <string_view>

#include "http/message.hpp"

namespace http {

// Answers `status` with `text` as a plain-text (UTF-8) body.
void AnswerText(ResponseWriter& writer, int status, std::string_view text);

// Drops whatever the response holds and answers 500 with a plain-text
// "Internal Server Error": a handler failed, or a deferred response was
// abandoned before anything was written. Whether the connection closes
// after it is the caller's choice.
void AnswerInternalError(ResponseWriter& writer);

}  // namespace http
