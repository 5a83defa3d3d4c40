// Media types of files a browser is handed: by the file name's extension
// from the system's table (/etc/mime.types, Debian's media-types), else by
// sniffing the first bytes the way browsers do. The table is read once, on
// first use, and then only read; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvalix::mime {

// At most this many leading bytes take part in sniffing.
inline constexpr std::size_t kSniffLen = 512;

// The type of a file name's extension (".html", any case), with
// "; charset=utf-8" for text types; empty when the extension is unknown.
std::string TypeByExtension(std::string_view ext);

// The type of content by its first bytes: a known signature (markup, PDF,
// images, audio, video, fonts, archives), else "text/plain; charset=utf-8"
// when no byte looks binary, else "application/octet-stream".
std::string Sniff(std::string_view data);

// Extension first, sniffing the data second.
std::string TypeOf(std::string_view name, std::string_view data);

// Exposed for tests: the table's entry of an extension in a table text.
std::string lookup(std::string_view table, std::string_view ext);

}  // namespace morvalix::mime
