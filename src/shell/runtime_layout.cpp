#include "shell/runtime_layout.hpp"

#include <cstdlib>

namespace quorvel::shell {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Path bytes as text, every invalid sequence replaced by U+FFFD.
std::string lossy_text(const fs::path& p) {
  const std::string& raw = p.native();
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0xC0 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0) len = 4;
    if (c < 0x80 || (i + len <= raw.size() && valid_utf8(std::string_view(raw).substr(i, len)))) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < raw.size() && (static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

}  // namespace

EnvReader process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

toolkit::Result<RuntimeLayout> resolve_runtime_layout(const EnvReader& raw_env,
                                                      const toolkit::Result<fs::path>& resource_dir) {
  // A variable counts as set when present and valid UTF-8; empty counts.
  auto env = [&](const char* name) -> std::optional<std::string> {
    auto v = raw_env(name);
    if (v && !valid_utf8(*v)) return std::nullopt;
    return v;
  };

  const auto runtime_dir = env("RUNTIME_DIR");
  std::optional<fs::path> packaged;
  if (resource_dir) packaged = *resource_dir / "resources";

  RuntimeLayout layout;
  if (runtime_dir) {
    layout.node_program = env("NODE_BIN").value_or("node");
    layout.whisper_bin = env("WHISPER_BIN").value_or("whisper-cli");
    layout.ffmpeg_bin = env("FFMPEG_BIN").value_or("ffmpeg");
    layout.server_script = "dist/server.mjs";
    layout.working_dir = fs::path(*runtime_dir);
  } else {
    if (!packaged) return toolkit::fail("resource dir not found");
    layout.node_program = lossy_text(*packaged / "bin/node");
    layout.whisper_bin = lossy_text(*packaged / "bin/whisper-cli");
    layout.ffmpeg_bin = lossy_text(*packaged / "bin/ffmpeg");
    layout.server_script = "server.mjs";
    layout.working_dir = *packaged / "runtime";
  }
  if (auto audio = env("AUDIO_CAPTURE_BIN")) layout.audio_capture_bin = *audio;
  else if (packaged) layout.audio_capture_bin = lossy_text(*packaged / "bin/audio-capture");
  return layout;
}

}  // namespace quorvel::shell
