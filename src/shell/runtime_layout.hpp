#pragma once
// Where the desktop-runtime server, its Node.js program and its tools are:
// the packaged layout under the resource directory, or the development
// layout named by RUNTIME_DIR.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/error.hpp"

namespace quorvel::shell {

struct RuntimeLayout {
  std::string node_program;
  std::string server_script;  // relative to working_dir
  std::filesystem::path working_dir;
  std::string whisper_bin;
  std::string ffmpeg_bin;
  std::string audio_capture_bin;  // may be empty
};

// RESOURCE_DIR is the toolkit's answer; a failure only makes the packaged
// runtime directory absent. Fails with "resource dir not found" when the
// packaged layout is needed and there is none.
Result<RuntimeLayout> resolve_runtime_layout(const base::EnvReader& env,
                                                      const Result<std::filesystem::path>& resource_dir);

}  // namespace quorvel::shell
