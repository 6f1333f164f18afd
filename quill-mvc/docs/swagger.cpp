#include "docs/swagger.hpp"

#include <functional>

#include "http/message.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace docs::swagger {
namespace {

// Reads the members of one JSON object into a record, remembering the first
// member whose value had the wrong type.
class Reader {
 public:
  explicit Reader(std::string& firstError) : error_(firstError) {}

  // Calls `apply` for the member whose name matches `key`, ignoring case.
  void Object(const json::Value& v, std::string_view what,
              const std::function<void(std::string_view key, const json::Value&)>& apply) {
    if (v.isNull()) {
      return;
    }
    if (v.kind() != json::Kind::Object) {
      fail(what, "an object");
      return;
    }
    for (const json::Member& m : v.members()) {
      if (!m.value.isNull()) {
        apply(m.key, m.value);
      }
    }
  }
  void Text(const json::Value& v, std::string& out, std::string_view what) {
    if (v.kind() == json::Kind::String) {
      out = v.text();
    } else {
      fail(what, "a string");
    }
  }
  void Int(const json::Value& v, int64_t& out, std::string_view what) {
    if (auto n = v.kind() == json::Kind::Number ? v.int64() : std::nullopt) {
      out = *n;
    } else {
      fail(what, "an integer");
    }
  }
  void Bool(const json::Value& v, bool& out, std::string_view what) {
    if (v.kind() == json::Kind::Bool) {
      out = v.boolean();
    } else {
      fail(what, "a boolean");
    }
  }
  void Texts(const json::Value& v, std::vector<std::string>& out, std::string_view what) {
    List<std::string>(v, out, what,
                      [&](const json::Value& item, std::string& s) { Text(item, s, what); });
  }
  template <class T>
  void List(const json::Value& v, std::vector<T>& out, std::string_view what,
            const std::function<void(const json::Value&, T&)>& readItem) {
    if (v.kind() != json::Kind::Array) {
      fail(what, "an array");
      return;
    }
    out.clear();
    for (const json::Value& item : v.items()) {
      readItem(item, out.emplace_back());
    }
  }
  void Map(const json::Value& v, std::vector<json::Member>& out, std::string_view what) {
    if (v.kind() != json::Kind::Object) {
      fail(what, "an object");
      return;
    }
    out = v.members();
  }

 private:
  void fail(std::string_view what, std::string_view expected) {
    if (error_.empty()) {
      error_ = "json: " + std::string(what) + " must be " + std::string(expected);
    }
  }
  std::string& error_;
};

bool is(std::string_view key, std::string_view name) {
  return http::EqualsIgnoreCase(key, name);
}

void readInfo(Reader& r, const json::Value& v, Information& info) {
  r.Object(v, "info", [&](std::string_view k, const json::Value& x) {
    if (is(k, "title")) {
      r.Text(x, info.title, "title");
    } else if (is(k, "description")) {
      r.Text(x, info.description, "description");
    } else if (is(k, "contact")) {
      r.Text(x, info.contact, "contact");
    } else if (is(k, "termsOfServiceUrl")) {
      r.Text(x, info.termsOfServiceUrl, "termsOfServiceUrl");
    } else if (is(k, "license")) {
      r.Text(x, info.license, "license");
    } else if (is(k, "licenseUrl")) {
      r.Text(x, info.licenseUrl, "licenseUrl");
    }
  });
}

void readParameter(Reader& r, const json::Value& v, Parameter& p) {
  r.Object(v, "parameter", [&](std::string_view k, const json::Value& x) {
    if (is(k, "paramType")) {
      r.Text(x, p.paramType, "paramType");
    } else if (is(k, "name")) {
      r.Text(x, p.name, "name");
    } else if (is(k, "description")) {
      r.Text(x, p.description, "description");
    } else if (is(k, "dataType")) {
      r.Text(x, p.dataType, "dataType");
    } else if (is(k, "type")) {
      r.Text(x, p.type, "type");
    } else if (is(k, "format")) {
      r.Text(x, p.format, "format");
    } else if (is(k, "allowMultiple")) {
      r.Bool(x, p.allowMultiple, "allowMultiple");
    } else if (is(k, "required")) {
      r.Bool(x, p.required, "required");
    } else if (is(k, "minimum")) {
      r.Int(x, p.minimum, "minimum");
    } else if (is(k, "maximum")) {
      r.Int(x, p.maximum, "maximum");
    }
  });
}

void readResponse(Reader& r, const json::Value& v, ResponseMessage& m) {
  r.Object(v, "responseMessage", [&](std::string_view k, const json::Value& x) {
    if (is(k, "code")) {
      r.Int(x, m.code, "code");
    } else if (is(k, "message")) {
      r.Text(x, m.message, "message");
    } else if (is(k, "responseModel")) {
      r.Text(x, m.responseModel, "responseModel");
    }
  });
}

void readOperation(Reader& r, const json::Value& v, Operation& op) {
  r.Object(v, "operation", [&](std::string_view k, const json::Value& x) {
    if (is(k, "httpMethod")) {
      r.Text(x, op.httpMethod, "httpMethod");
    } else if (is(k, "nickname")) {
      r.Text(x, op.nickname, "nickname");
    } else if (is(k, "type")) {
      r.Text(x, op.type, "type");
    } else if (is(k, "summary")) {
      r.Text(x, op.summary, "summary");
    } else if (is(k, "notes")) {
      r.Text(x, op.notes, "notes");
    } else if (is(k, "parameters")) {
      r.List<Parameter>(x, op.parameters, "parameters",
                        [&](const json::Value& i, Parameter& p) { readParameter(r, i, p); });
    } else if (is(k, "responseMessages")) {
      r.List<ResponseMessage>(
          x, op.responseMessages, "responseMessages",
          [&](const json::Value& i, ResponseMessage& m) { readResponse(r, i, m); });
    } else if (is(k, "consumes")) {
      r.Texts(x, op.consumes, "consumes");
    } else if (is(k, "produces")) {
      r.Texts(x, op.produces, "produces");
    } else if (is(k, "authorizations")) {
      r.Map(x, op.authorizations, "authorizations");
    } else if (is(k, "protocols")) {
      r.Texts(x, op.protocols, "protocols");
    }
  });
}

void readApi(Reader& r, const json::Value& v, Api& api) {
  r.Object(v, "api", [&](std::string_view k, const json::Value& x) {
    if (is(k, "path")) {
      r.Text(x, api.path, "path");
    } else if (is(k, "description")) {
      r.Text(x, api.description, "description");
    } else if (is(k, "operations")) {
      r.List<Operation>(x, api.operations, "operations",
                        [&](const json::Value& i, Operation& op) { readOperation(r, i, op); });
    }
  });
}

void readDeclaration(Reader& r, const json::Value& v, ApiDeclaration& d) {
  r.Object(v, "declaration", [&](std::string_view k, const json::Value& x) {
    if (is(k, "apiVersion")) {
      r.Text(x, d.apiVersion, "apiVersion");
    } else if (is(k, "swaggerVersion")) {
      r.Text(x, d.swaggerVersion, "swaggerVersion");
    } else if (is(k, "basePath")) {
      r.Text(x, d.basePath, "basePath");
    } else if (is(k, "resourcePath")) {
      r.Text(x, d.resourcePath, "resourcePath");
    } else if (is(k, "consumes")) {
      r.Texts(x, d.consumes, "consumes");
    } else if (is(k, "produces")) {
      r.Texts(x, d.produces, "produces");
    } else if (is(k, "apis")) {
      r.List<Api>(x, d.apis, "apis", [&](const json::Value& i, Api& a) { readApi(r, i, a); });
    } else if (is(k, "models")) {
      r.Map(x, d.models, "models");
    }
  });
}

base::Status finish(const std::string& firstError) {
  if (firstError.empty()) {
    return {};
  }
  return base::Error{firstError};
}

// Writers, member by member in the documents' order.
void texts(json::Writer& w, std::string_view key, const std::vector<std::string>& list,
           bool omitEmpty) {
  if (omitEmpty && list.empty()) {
    return;
  }
  w.Key(key).BeginArray();
  for (const auto& s : list) {
    w.String(s);
  }
  w.EndArray();
}

void map(json::Writer& w, std::string_view key, const std::vector<json::Member>& members) {
  if (members.empty()) {
    return;
  }
  w.Key(key).BeginObject();
  for (const auto& m : members) {
    w.Key(m.key).Write(m.value);
  }
  w.EndObject();
}

void textIfAny(json::Writer& w, std::string_view key, const std::string& text) {
  if (!text.empty()) {
    w.Key(key).String(text);
  }
}

void write(json::Writer& w, const Parameter& p) {
  w.BeginObject();
  w.Key("paramType").String(p.paramType);
  w.Key("name").String(p.name);
  w.Key("description").String(p.description);
  w.Key("dataType").String(p.dataType);
  w.Key("type").String(p.type);
  w.Key("format").String(p.format);
  w.Key("allowMultiple").Bool(p.allowMultiple);
  w.Key("required").Bool(p.required);
  w.Key("minimum").Int(p.minimum);
  w.Key("maximum").Int(p.maximum);
  w.EndObject();
}

void write(json::Writer& w, const ResponseMessage& m) {
  w.BeginObject();
  w.Key("code").Int(m.code);
  w.Key("message").String(m.message);
  w.Key("responseModel").String(m.responseModel);
  w.EndObject();
}

void write(json::Writer& w, const Operation& op) {
  w.BeginObject();
  w.Key("httpMethod").String(op.httpMethod);
  w.Key("nickname").String(op.nickname);
  w.Key("type").String(op.type);
  textIfAny(w, "summary", op.summary);
  textIfAny(w, "notes", op.notes);
  if (!op.parameters.empty()) {
    w.Key("parameters").BeginArray();
    for (const auto& p : op.parameters) {
      write(w, p);
    }
    w.EndArray();
  }
  if (!op.responseMessages.empty()) {
    w.Key("responseMessages").BeginArray();
    for (const auto& m : op.responseMessages) {
      write(w, m);
    }
    w.EndArray();
  }
  texts(w, "consumes", op.consumes, true);
  texts(w, "produces", op.produces, true);
  map(w, "authorizations", op.authorizations);
  texts(w, "protocols", op.protocols, true);
  w.EndObject();
}

void write(json::Writer& w, const Api& api) {
  w.BeginObject();
  w.Key("path").String(api.path);
  w.Key("description").String(api.description);
  if (!api.operations.empty()) {
    w.Key("operations").BeginArray();
    for (const auto& op : api.operations) {
      write(w, op);
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

base::Status ParseResourceListing(std::string_view text, ResourceListing& out) {
  auto doc = json::Parse(text);
  if (!doc) {
    return base::Error{doc.error().message};
  }
  std::string firstError;
  Reader r(firstError);
  r.Object(*doc, "resource listing", [&](std::string_view k, const json::Value& x) {
    if (is(k, "apiVersion")) {
      r.Text(x, out.apiVersion, "apiVersion");
    } else if (is(k, "swaggerVersion")) {
      r.Text(x, out.swaggerVersion, "swaggerVersion");
    } else if (is(k, "apis")) {
      r.List<ApiRef>(x, out.apis, "apis", [&](const json::Value& i, ApiRef& a) {
        r.Object(i, "api", [&](std::string_view ik, const json::Value& ix) {
          if (is(ik, "path")) {
            r.Text(ix, a.path, "path");
          } else if (is(ik, "description")) {
            r.Text(ix, a.description, "description");
          }
        });
      });
    } else if (is(k, "info")) {
      readInfo(r, x, out.info);
    }
  });
  return finish(firstError);
}

base::Status ParseDeclarations(std::string_view text,
                               std::vector<std::pair<std::string, ApiDeclaration>>& out) {
  auto doc = json::Parse(text);
  if (!doc) {
    return base::Error{doc.error().message};
  }
  std::string firstError;
  Reader r(firstError);
  r.Object(*doc, "declarations", [&](std::string_view k, const json::Value& x) {
    ApiDeclaration d;
    readDeclaration(r, x, d);
    out.emplace_back(std::string(k), std::move(d));
  });
  return finish(firstError);
}

std::string Encode(const ResourceListing& listing) {
  json::Writer w;
  w.BeginObject();
  w.Key("apiVersion").String(listing.apiVersion);
  w.Key("swaggerVersion").String(listing.swaggerVersion);
  w.Key("apis").BeginArray();
  for (const auto& a : listing.apis) {
    w.BeginObject().Key("path").String(a.path).Key("description").String(a.description);
    w.EndObject();
  }
  w.EndArray();
  const Information& i = listing.info;
  w.Key("info").BeginObject();
  textIfAny(w, "title", i.title);
  textIfAny(w, "description", i.description);
  textIfAny(w, "contact", i.contact);
  textIfAny(w, "termsOfServiceUrl", i.termsOfServiceUrl);
  textIfAny(w, "license", i.license);
  textIfAny(w, "licenseUrl", i.licenseUrl);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string Encode(const ApiDeclaration& d) {
  json::Writer w;
  w.BeginObject();
  w.Key("apiVersion").String(d.apiVersion);
  w.Key("swaggerVersion").String(d.swaggerVersion);
  w.Key("basePath").String(d.basePath);
  w.Key("resourcePath").String(d.resourcePath);
  texts(w, "consumes", d.consumes, true);
  texts(w, "produces", d.produces, true);
  if (!d.apis.empty()) {
    w.Key("apis").BeginArray();
    for (const auto& api : d.apis) {
      write(w, api);
    }
    w.EndArray();
  }
  map(w, "models", d.models);
  w.EndObject();
  return w.Take();
}

}  // namespace docs::swagger
