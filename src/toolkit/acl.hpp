#pragma once
// Placeholder until the permission table lands: it refuses everything.
#include <string_view>
namespace quorvel::toolkit {
class PermissionTable {};
}  // namespace quorvel::toolkit
