/*
 * Chooses between two sets of paths by whether RUNTIME_DIR is set, then settles the audio capture
 * tool separately, by rules common to both.
 */
#include "shell/runtime_layout.hpp"

#include "base/utf8.hpp"

namespace quorvel::shell {

namespace fs = std::filesystem;

namespace {
// Path bytes as text, every ill-formed sequence replaced by U+FFFD.
std::string lossy_text(const fs::path& p) { return base::lossy_utf8(p.native()); }
}  // namespace

Result<RuntimeLayout> resolve_runtime_layout(const base::EnvReader& raw_env,
                                                      const Result<fs::path>& resource_dir) {
  // A variable counts as set when present and valid UTF-8; empty counts.
  auto env = [&](const char* name) -> std::optional<std::string> {
    auto v = raw_env(name);
    if (v && !base::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };

  // An empty RUNTIME_DIR still selects the development layout, with an empty working directory;
  // one that is not UTF-8 selects the packaged layout.
  const auto runtime_dir = env("RUNTIME_DIR");
  std::optional<fs::path> packaged;
  // Worked out before the choice, since the development layout may use the packaged audio-capture
  // too.
  if (resource_dir) packaged = *resource_dir / "resources";

  RuntimeLayout layout;
  if (runtime_dir) {
    // An empty NODE_BIN stays empty: the default replaces only an unset or ill-formed value. The
    // packaged layout does not consult these three variables.
    layout.node_program = env("NODE_BIN").value_or("node");
    layout.whisper_bin = env("WHISPER_BIN").value_or("whisper-cli");
    layout.ffmpeg_bin = env("FFMPEG_BIN").value_or("ffmpeg");
    layout.server_script = "dist/server.mjs";
    layout.working_dir = fs::path(*runtime_dir);
  } else {
    if (!packaged) return fail("resource dir not found");
    layout.node_program = lossy_text(*packaged / "bin/node");
    layout.whisper_bin = lossy_text(*packaged / "bin/whisper-cli");
    layout.ffmpeg_bin = lossy_text(*packaged / "bin/ffmpeg");
    layout.server_script = "server.mjs";
    // Kept as a path, so its bytes are not altered as lossy_text may alter the others.
    layout.working_dir = *packaged / "runtime";
  }
  if (auto audio = env("AUDIO_CAPTURE_BIN")) layout.audio_capture_bin = *audio;
  else if (packaged) layout.audio_capture_bin = lossy_text(*packaged / "bin/audio-capture");
  return layout;
}

}  // namespace quorvel::shell
