#include "http/answers.hpp"

namespace http {

void AnswerInternalError(ResponseWriter& writer) {
  writer.Reset();
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(500);
  writer.Write("Internal Server Error\n");
}

}  // namespace http
