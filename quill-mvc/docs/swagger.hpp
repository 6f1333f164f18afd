#pragma once
// Swagger 1.2 documents: the resource listing and the API declarations.
// Members are written in the order declared here; the ones marked "left out
// when empty" are not written at all when they hold nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "json/value.hpp"

namespace docs::swagger {

// Each member left out when empty.
struct Information {
  std::string title;
  std::string description;
  std::string contact;
  std::string termsOfServiceUrl;
  std::string license;
  std::string licenseUrl;
};

struct ApiRef {
  std::string path;
  std::string description;
};

struct ResourceListing {
  std::string apiVersion;
  std::string swaggerVersion;
  std::vector<ApiRef> apis;
  Information info;
};

// Every member always written.
struct Parameter {
  std::string paramType;
  std::string name;
  std::string description;
  std::string dataType;
  std::string type;
  std::string format;
  bool allowMultiple = false;
  bool required = false;
  int64_t minimum = 0;
  int64_t maximum = 0;
};

// Every member always written.
struct ResponseMessage {
  int64_t code = 0;
  std::string message;
  std::string responseModel;
};

// httpMethod, nickname and type always written, the rest left out when empty.
struct Operation {
  std::string httpMethod;
  std::string nickname;
  std::string type;
  std::string summary;
  std::string notes;
  std::vector<Parameter> parameters;
  std::vector<ResponseMessage> responseMessages;
  std::vector<std::string> consumes;
  std::vector<std::string> produces;
  std::vector<json::Member> authorizations;  // name -> authorization object
  std::vector<std::string> protocols;
};

// operations left out when empty.
struct Api {
  std::string path;
  std::string description;
  std::vector<Operation> operations;
};

// consumes, produces, apis and models left out when empty.
struct ApiDeclaration {
  std::string apiVersion;
  std::string swaggerVersion;
  std::string basePath;
  std::string resourcePath;
  std::vector<std::string> consumes;
  std::vector<std::string> produces;
  std::vector<Api> apis;
  std::vector<json::Member> models;  // model id -> model object
};

// Reading a document: member names match without regard to letter case,
// unknown members are ignored, null leaves a member as it is. A member of
// the wrong type is skipped and the reading fails at the end, keeping what
// it could read.
base::Status ParseResourceListing(std::string_view text, ResourceListing& out);
// An object mapping each resource path to its declaration, in text order.
base::Status ParseDeclarations(std::string_view text,
                               std::vector<std::pair<std::string, ApiDeclaration>>& out);

// Compact JSON text of a document.
std::string Encode(const ResourceListing& listing);
std::string Encode(const ApiDeclaration& declaration);

}  // namespace docs::swagger
