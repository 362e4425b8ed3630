#pragma once
#include "toolkit/acl.hpp"

namespace quorvel::config {
// The compiled permission table of the application's windows.
toolkit::PermissionTable built_in_permissions();
}  // namespace quorvel::config
