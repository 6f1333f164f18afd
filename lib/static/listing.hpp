#pragma once
// The HTML page that shows a directory's entries.
#include <filesystem>
#include <string>
#include <string_view>

namespace staticfiles {

// "Index of <urlPath>" and one link per entry of `directory`, sorted by
// name, directories with a trailing "/". Names are escaped for the link and
// for the text; an entry that cannot be read ends the list.
std::string ListingPage(std::string_view urlPath, const std::filesystem::path& directory);

}  // namespace staticfiles
