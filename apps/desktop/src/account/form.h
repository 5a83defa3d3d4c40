// The application/x-www-form-urlencoded serializer of the WHATWG URL
// standard, for the account service's form bodies and the authorize query:
// letters, digits and "*-._" stay, a space becomes "+", every other byte is
// percent-encoded with upper-case hex. curl's own escaping keeps "~" and
// writes a space as "%20", which the service's forms would not match. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvalix::desktop::account::form {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Appends the serialized form of one name or value.
void append_component(std::string& out, std::string_view s);
// name=value pairs in the given order, joined by "&".
std::string serialize(const Pairs& pairs);

}  // namespace morvalix::desktop::account::form
