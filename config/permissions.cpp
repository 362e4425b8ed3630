#include "config/permissions.hpp"

namespace quorvel::config {
// Placeholder: an empty table, which grants nothing.
toolkit::PermissionTable built_in_permissions() { return {}; }
}  // namespace quorvel::config
