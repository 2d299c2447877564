// The stash around writes. Not built yet: writes run without a stash recorder.
#include "internal/database/internal.h"

namespace tessary::database {

Result<StashScope> Service::StashContext(const Context& ctx, const std::string& id,
                                         driver::Session* session,
                                         const std::vector<driver::Change>& changes) {
  return StashScope{ctx, [](const std::optional<Error>&) {}};
}

Result<driver::Change> StashStatementChange(std::string_view dialect, std::string_view sql,
                                            std::string_view default_schema) {
  driver::Change change;
  change.schema = std::string(default_schema);
  return change;
}

}  // namespace tessary::database
