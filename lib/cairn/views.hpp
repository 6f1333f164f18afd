#pragma once
// Templates of the views directory, named by their path relative to it with
// the extension ("upload.html", "admin/list.tpl"), rendered with a DataMap.
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "cairn/controller.hpp"

namespace cairn {

class ViewSet {
 public:
  virtual ~ViewSet() = default;
  virtual bool Has(const std::string& name) const = 0;
  // Fails when the template is missing or fails while it runs.
  virtual base::Result<std::string> Render(const std::string& name, const DataMap& data) const = 0;
};

// Reads every template below a directory. A missing directory gives an empty
// set; a template that cannot be read or parsed is an error.
using ViewLoader = std::function<base::Result<std::shared_ptr<const ViewSet>>(const std::string&)>;

// The loader the framework uses unless the program sets another one.
ViewLoader DefaultViewLoader();

// The message of a render for a template that is not there.
std::string MissingTemplateMessage(const std::string& name);

}  // namespace cairn
