/*
 * Fills a record from two strings fixed at build time plus the live process id, then writes it as
 * one JSON object.
 */
#include "common/buildinfo/buildinfo.h"

#include <unistd.h>

namespace morvalix::buildinfo {

const std::string& Version() {
  // Built once, on the first call, so the returned reference stays valid until statics are
  // destroyed at exit.
  static const std::string v = MORVALIX_BUILD_VERSION;
  return v;
}

const std::string& Commit() {
  static const std::string c = MORVALIX_BUILD_COMMIT;
  return c;
}

// The pid is read on each call, so a forked child reports its own.
Info Current(bool managed) { return Info{Version(), Commit(), static_cast<std::int64_t>(::getpid()), managed}; }

void write_json(json::Writer& w, const Info& info) {
  w.begin_object();
  w.member("version", info.version);
  w.member("commit", info.commit);
  if (info.pid != 0) w.key("pid").integer(info.pid);
  if (info.managed) w.member("managed", true);
  w.end_object();
}

}  // namespace morvalix::buildinfo
