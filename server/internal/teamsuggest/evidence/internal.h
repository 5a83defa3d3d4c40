// Helpers shared by the files of the evidence package; not for other packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/internal/teamsuggest/evidence/evidence.h"

namespace morvalix::teamsuggest::evidence {

// The text in lower case, letter by letter (non-ASCII letters too, so that a
// name cannot slip past a comparison through a letter that lowers to ASCII).
std::string lower(std::string_view s);

// The last "/"-separated element, and the directory before it ("." for a
// path without one).
std::string_view base_name(std::string_view path);
std::string dir_name(std::string_view path);

// A manifest's "packageManager" that names a known manager, with the
// manifest's directory; package_manager chooses among them.
struct Declared {
  std::string dir;
  std::string manager;
};
std::vector<Declared> declared_managers(const std::vector<Document>& manifests);
std::string manager_for(const std::vector<Declared>& declared, std::string_view dir);

}  // namespace morvalix::teamsuggest::evidence
