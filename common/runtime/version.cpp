/*
 * Gathers the identity of the running process and carries it to and from JSON. to_json and
 * read_version agree on the member names, so what one writes the other reads back.
 */
#include "common/runtime/version.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/buildinfo/buildinfo.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"

namespace morvalix::runtime {

Version Version::current() {
  const char* managed = std::getenv("MORVALIX_MANAGED");
  // The null test must come first, since strcmp needs a string; the comparison covers the whole
  // value, so "01" and "1 " are not managed.
  return Version{buildinfo::Version(), buildinfo::Commit(), static_cast<std::uint32_t>(::getpid()),
                 managed != nullptr && std::strcmp(managed, "1") == 0};
}

void write_json(json::Writer& w, const Version& v) {
  w.begin_object();
  w.member("version", v.version);
  w.member("commit", v.commit);
  w.key("pid").unsigned_integer(v.pid);
  w.member("managed", v.managed);
  w.end_object();
}

std::string to_json(const Version& v) {
  json::Writer w(false);
  write_json(w, v);
  return w.take();
}

Result<Version> read_version(std::string_view text) {
  auto v = jsonread::parse(text);
  if (!v) return fail(v.error().wrap("read version"));
  jsonread::ObjectReader r(*v, "read version", jsonread::Unknown::ignore);
  Version out;
  out.version = r.req<std::string>("version");
  out.commit = r.req<std::string>("commit");
  out.pid = r.get_or<std::uint32_t>("pid", 0);
  out.managed = r.get_or<bool>("managed", false);
  // The reads above return plain values, and a missing or mistyped member is reported here, so out
  // must not be returned before this check.
  if (auto done = r.finish(); !done) return fail(done.error());
  return out;
}

}  // namespace morvalix::runtime
