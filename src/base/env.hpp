#pragma once
// Reading the environment and the user's home directory. Nothing here
// changes the environment: glibc's setenv is not safe against a getenv on
// another thread, so the program sets variables only on the main thread
// before any other thread exists.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::base {

// One variable's raw bytes; nullopt when it is not set.
std::optional<std::string> env(const char* name);

// A reader of variables: the process's own (process_env), or a table in tests.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader process_env();

// HOME when set and not empty, else the user database's entry for this user;
// nullopt when neither gives a directory.
std::optional<std::filesystem::path> home_dir();

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace quorvel::base
