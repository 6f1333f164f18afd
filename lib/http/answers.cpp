#include "http/answers.hpp"

namespace http {

void AnswerText(ResponseWriter& writer, int status, std::string_view text) {
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(status);
  writer.Write(text);
}

void AnswerInternalError(ResponseWriter& writer) {
  writer.Reset();
  AnswerText(writer, 500, "Internal Server Error\n");
}

}  // namespace http
