/*
 * Checks which programs, script and working directory are chosen from an environment and a
 * resource directory that may be missing. A RUNTIME_DIR that is set and valid UTF-8 selects the
 * development layout; otherwise the paths lie under the resource directory, and its absence is an
 * error. A table covers the combinations that succeed, and the tests after it cover that error and
 * the conversion of paths that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <map>

#include "shell/runtime_layout.hpp"

namespace {

using quorvel::shell::resolve_runtime_layout;
using quorvel::shell::RuntimeLayout;
namespace fs = std::filesystem;

// Keeps its own copy of the map. A variable with an empty value is returned as an empty string and
// only a missing one as nullopt, a difference the table relies on.
quorvel::base::EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const quorvel::Result<fs::path> resources = fs::path("/opt/q");
const quorvel::Result<fs::path> no_resources = quorvel::fail("no executable");

struct LayoutCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool have_resources;
  // Filled by position in the table: node program, server script, working directory, whisper,
  // ffmpeg, audio capture.
  RuntimeLayout expected;
};

TEST(RuntimeLayout, Table) {
  // The bytes FF and FE occur in no valid UTF-8 text.
  const std::string bad_utf8 = "/src/\xff\xfe";
  // In the packaged layout only AUDIO_CAPTURE_BIN replaces a program. In development an empty
  // FFMPEG_BIN is kept as empty instead of giving way to the default, and audio capture still
  // comes from the resource directory, or is empty without one.
  const LayoutCase cases[] = {
      {"packaged",
       {},
       true,
       {"/opt/q/resources/bin/node", "server.mjs", "/opt/q/resources/runtime", "/opt/q/resources/bin/whisper-cli",
        "/opt/q/resources/bin/ffmpeg", "/opt/q/resources/bin/audio-capture"}},
      {"packaged ignores the development programs",
       {{"NODE_BIN", "/x/node"}, {"WHISPER_BIN", "/x/w"}, {"FFMPEG_BIN", "/x/f"}},
       true,
       {"/opt/q/resources/bin/node", "server.mjs", "/opt/q/resources/runtime", "/opt/q/resources/bin/whisper-cli",
        "/opt/q/resources/bin/ffmpeg", "/opt/q/resources/bin/audio-capture"}},
      {"packaged honours AUDIO_CAPTURE_BIN",
       {{"AUDIO_CAPTURE_BIN", "/x/rec"}},
       true,
       {"/opt/q/resources/bin/node", "server.mjs", "/opt/q/resources/runtime", "/opt/q/resources/bin/whisper-cli",
        "/opt/q/resources/bin/ffmpeg", "/x/rec"}},
      {"development with bare defaults",
       {{"RUNTIME_DIR", "/src/runtime"}},
       true,
       {"node", "dist/server.mjs", "/src/runtime", "whisper-cli", "ffmpeg", "/opt/q/resources/bin/audio-capture"}},
      {"development with programs named",
       {{"RUNTIME_DIR", "/src/runtime"}, {"NODE_BIN", "/x/node"}, {"WHISPER_BIN", "/x/w"}, {"FFMPEG_BIN", ""}},
       true,
       {"/x/node", "dist/server.mjs", "/src/runtime", "/x/w", "", "/opt/q/resources/bin/audio-capture"}},
      {"development without a resource directory",
       {{"RUNTIME_DIR", "/src/runtime"}},
       false,
       {"node", "dist/server.mjs", "/src/runtime", "whisper-cli", "ffmpeg", ""}},
      {"empty RUNTIME_DIR is set",
       {{"RUNTIME_DIR", ""}},
       true,
       {"node", "dist/server.mjs", "", "whisper-cli", "ffmpeg", "/opt/q/resources/bin/audio-capture"}},
      {"RUNTIME_DIR that is not UTF-8 counts as not set",
       {{"RUNTIME_DIR", bad_utf8}, {"NODE_BIN", "/x/node"}},
       true,
       {"/opt/q/resources/bin/node", "server.mjs", "/opt/q/resources/runtime", "/opt/q/resources/bin/whisper-cli",
        "/opt/q/resources/bin/ffmpeg", "/opt/q/resources/bin/audio-capture"}},
      {"a development program that is not UTF-8 takes the default",
       {{"RUNTIME_DIR", "/r"}, {"NODE_BIN", "\xc3("}},
       true,
       {"node", "dist/server.mjs", "/r", "whisper-cli", "ffmpeg", "/opt/q/resources/bin/audio-capture"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_runtime_layout(env_of(c.env), c.have_resources ? resources : no_resources);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Fields are compared one by one so that a failure names the one that differs.
    EXPECT_EQ(got->node_program, c.expected.node_program);
    EXPECT_EQ(got->server_script, c.expected.server_script);
    EXPECT_EQ(got->working_dir, c.expected.working_dir);
    EXPECT_EQ(got->whisper_bin, c.expected.whisper_bin);
    EXPECT_EQ(got->ffmpeg_bin, c.expected.ffmpeg_bin);
    EXPECT_EQ(got->audio_capture_bin, c.expected.audio_capture_bin);
  }
}

TEST(RuntimeLayout, PackagedWithoutResourceDirFails) {
  auto got = resolve_runtime_layout(env_of({}), no_resources);
  ASSERT_FALSE(got.has_value());
  // The resolver reports its own message, not the "no executable" carried by the failed result it
  // was given.
  EXPECT_EQ(got.error().message, "resource dir not found");
}

TEST(RuntimeLayout, PackagedPathsThatAreNotUtf8BecomeReplacementCharacters) {
  auto got = resolve_runtime_layout(env_of({}), quorvel::Result<fs::path>(fs::path("/opt/\xff")));
  ASSERT_TRUE(got.has_value());
  // EF BF BD is U+FFFD in UTF-8, put in place of the single byte FF.
  EXPECT_EQ(got->node_program, "/opt/\xEF\xBF\xBD/resources/bin/node");
  // The working directory is a path and keeps its bytes.
  EXPECT_EQ(got->working_dir.native(), "/opt/\xff/resources/runtime");
}

TEST(RuntimeLayout, AnIllFormedSequenceBecomesOneReplacementCharacter) {
  // E2 80 starts a three-byte sequence that 'A' cuts short: one maximal
  // subpart, one U+FFFD, and the 'A' kept.
  auto got = resolve_runtime_layout(env_of({}), quorvel::Result<fs::path>(fs::path("/opt/\xE2\x80" "A")));
  ASSERT_TRUE(got.has_value());
  // The literal is split because A is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(got->node_program, "/opt/\xEF\xBF\xBD" "A/resources/bin/node");
}

}  // namespace
