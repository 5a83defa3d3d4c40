/*
 * Keeps RoleStart's special members in one object file and turns a Failure into JSON. With code
 * "work_stalled" and no detail, the result is {"code":"work_stalled"}.
 */
#include "server/internal/runs/records.h"

namespace morvalix::runs {

RoleStart::RoleStart() = default;
RoleStart::RoleStart(const RoleStart&) = default;
RoleStart::RoleStart(RoleStart&&) noexcept = default;
RoleStart& RoleStart::operator=(const RoleStart&) = default;
RoleStart& RoleStart::operator=(RoleStart&&) noexcept = default;
RoleStart::~RoleStart() = default;

std::string EncodeFailure(const Failure& f) {
  json::Writer w;
  w.begin_object();
  w.member("code", f.Code);
  if (!f.Detail.empty()) w.member("detail", f.Detail);
  w.end_object();
  return w.take();
}

}  // namespace morvalix::runs
