// The page's opener: web addresses and the instance's own files handed to
// the system's default handler (GIO's, from the desktop's MIME settings).
// Only http and https addresses, and only files under the instance's
// "attachments" folder or its "staff" folder with the staff's document
// extensions; a link on the way may not lead out of the folder it starts in.
// Blocking; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::desktop::opener {

inline constexpr Sentinel ErrUrlNotAllowed{"url_not_allowed"};
inline constexpr Sentinel ErrPathNotAllowed{"path_not_allowed"};
inline constexpr Sentinel ErrFileNotFound{"file_not_found"};
inline constexpr Sentinel ErrOpenFailed{"open_failed"};

// The address as it goes to the handler: an absolute http or https address
// with a host; anything else "url_not_allowed".
Result<std::string> web_address(std::string_view url);

// The file `path` names, as it lies on disk once its links are followed,
// when the data folder's rules allow it: "path_not_allowed" (outside the two
// folders, a link out of its folder, not a regular file, a staff file of
// another kind) or "file_not_found".
Result<std::filesystem::path> allowed_file(const std::filesystem::path& data_dir, std::string_view path);

// Hand to the default handler; its failure is "open_failed".
Result<void> open_url(std::string_view url);
// For the current instance's data folder.
Result<void> open_path(std::string_view path);

}  // namespace morvalix::desktop::opener
