// Reading an attachment upload: a multipart/form-data body (the file part,
// as a browser's form sends it) or the bare bytes with the file name in the
// query. Pure functions over the whole body; no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::httpapi::threadapi {

// A body the upload route cannot read.
inline constexpr Sentinel ErrUploadInvalid{"upload unreadable"};

struct UploadFile {
  std::string name;
  std::string mime;  // the declared media type as sent; may be empty
  std::string data;
};

// The media type of a Content-Type value, lowercased and without
// parameters; empty when there is none.
std::string media_type(std::string_view content_type);

// One parameter of a header value such as Content-Type or
// Content-Disposition ("boundary", "filename"), unquoted; nothing when absent.
std::optional<std::string> header_param(std::string_view value, std::string_view name);

// The file of a multipart/form-data body: the part named "file", else the
// first part that carries a file name. ErrUploadInvalid for a malformed body
// or one without a file.
Result<UploadFile> read_multipart(std::string_view content_type, std::string_view body);

}  // namespace morvalix::httpapi::threadapi
