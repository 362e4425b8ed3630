#pragma once
// The executable path as it was when the process started.

#include <filesystem>

#include "update/error.hpp"

namespace quorvel::update {

// The value of APPIMAGE if it was set at start, else the canonical path of the
// running executable; both captured during static initialisation. If that
// failed, the operating-system error of the attempt.
Result<std::filesystem::path> executable_path_at_start();

}  // namespace quorvel::update
