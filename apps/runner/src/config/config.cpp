/*
 * Gives the runner its own names for reading the connection file; each function forwards to the
 * shared runtime reader and returns its result unchanged.
 */
#include "apps/runner/src/config/config.h"

namespace morvalix::runner::config {

ConfigResult<Connection> parse(std::string_view bytes) { return runtime::parse_connection(bytes); }
ConfigResult<Connection> load_file(const std::filesystem::path& path) { return runtime::read_connection_file(path); }
ConfigResult<Connection> load() { return runtime::read_connection(); }

}  // namespace morvalix::runner::config
