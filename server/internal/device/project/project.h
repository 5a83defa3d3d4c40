// project: the simulator each project uses, one "project_device:<id>" row
// of the settings table holding the device id as a JSON string. A row goes
// with its project (a trigger removes it when the project row is deleted);
// a removed project answers "project_not_found". Stateless over the
// database handle, whose writer serialises the writes.
#pragma once

#include <optional>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/device/model/model.h"
#include "server/internal/store/db/db.h"

namespace morvalix::device::project {

inline constexpr std::string_view kKeyPrefix = "project_device:";

class Store {
 public:
  explicit Store(store::db::DB& db) : db_(db) {}

  Result<model::ProjectDevice> Get(const Context& ctx, const std::string& project_id);
  // Nothing forgets the project's device. The id must be a device id; the
  // device is not looked up.
  Result<model::ProjectDevice> Set(const Context& ctx, const std::string& project_id,
                                   const std::optional<std::string>& udid);

 private:
  store::db::DB& db_;
};

}  // namespace morvalix::device::project
