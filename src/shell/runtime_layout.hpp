#pragma once
// Where the desktop-runtime server, its Node.js program and its tools are:
// the packaged layout under the resource directory, or the development
// layout named by RUNTIME_DIR.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "toolkit/error.hpp"

namespace quorvel::shell {

struct RuntimeLayout {
  std::string node_program;
  std::string server_script;  // relative to working_dir
  std::filesystem::path working_dir;
  std::string whisper_bin;
  std::string ffmpeg_bin;
  std::string audio_capture_bin;  // may be empty
};

// Reads one environment variable's raw bytes, nullopt when absent.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader process_env();

// RESOURCE_DIR is the toolkit's answer; a failure only makes the packaged
// runtime directory absent. Fails with "resource dir not found" when the
// packaged layout is needed and there is none.
toolkit::Result<RuntimeLayout> resolve_runtime_layout(const EnvReader& env,
                                                      const toolkit::Result<std::filesystem::path>& resource_dir);

}  // namespace quorvel::shell
