#pragma once
// Answers that the HTTP core and the frameworks give the same way.
#include <span>
#include <string>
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

// The whole of an answer the core sends on its own, with no handler: a
// refused head, a time-out, a connection beyond the bound. The body reads
// "<status> <reason phrase>\n", or "<status> <reason phrase>: <detail>\n";
// the head carries the body's length as counted, `Date`, `Connection: close`
// and the `extra` fields in their order.
std::string CoreAnswer(int status, std::string_view detail = {},
                       std::span<const Header> extra = {});

// The core's error-log lines (kept out of the connection's code, whose hot
// path they would otherwise weigh on). A request refused before its head was
// complete: "http: refused a request from <from>: <status> <reason> (<why>)".
std::string RefusedRequestLine(std::string_view from, int status, std::string_view why);
// A body that could not be stored: the request, the client and why.
std::string BodyNotStoredLine(const Request& request, std::string_view from, std::string_view why);
// A framework's head step that threw.
std::string HeadStepFailedLine(std::string_view from, std::string_view what);

// The `Date` value for now, formatted at most once a second per thread.
const std::string& CurrentHttpDate();

}  // namespace http
