#pragma once
// multipart/form-data bodies as a browser sends them, for the tests that
// post forms: plain fields and files, in the order given.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

struct FormPart {
  FormPart(std::string partName, std::string partValue, std::string fileName = {},
           std::string fileType = "image/jpeg")
      : name(std::move(partName)),
        value(std::move(partValue)),
        filename(std::move(fileName)),
        type(std::move(fileType)) {}

  std::string name;
  std::string value;
  std::string filename;  // empty for a plain field
  std::string type;      // a file's Content-Type; empty sends none
};

inline constexpr std::string_view kFormBoundary = "----testkit-form-boundary";

inline std::string MultipartBody(const std::vector<FormPart>& parts,
                                 std::string_view boundary = kFormBoundary) {
  const std::string dashes = "--" + std::string(boundary);
  std::string body;
  for (const FormPart& p : parts) {
    body += dashes + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) {
      body += "; filename=\"" + p.filename + "\"";
      if (!p.type.empty()) {
        body += "\r\nContent-Type: " + p.type;
      }
    }
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + dashes + "--\r\n";
}

// The Content-Type header's value for a body made with `boundary`.
inline std::string MultipartType(std::string_view boundary = kFormBoundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}

}  // namespace testkit
