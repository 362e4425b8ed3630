/*
 * Checks the package kind marker, a prefix and a short code inside a built program, which the
 * packaging tool rewrites and the program reads when it runs. Tests take a new copy of the probe
 * program, change it through the tool or by hand, then run the copy or the tool and compare output
 * and exit status. Each fixture test has its own temporary directory, so the built probe itself is
 * left alone.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "update/marker.hpp"
#include "update/platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::update;

const fs::path bin_dir = fs::path(QUORVEL_BINARY_DIR) / "bin";
const fs::path tool = bin_dir / "quorvel-package-kind";
const fs::path probe = fs::path(QUORVEL_BINARY_DIR) / "tools/package-kind/quorvel-kind-probe";

struct Outcome {
  // Stays -1 if the pipe, the start or the wait fails, so it matches no status a test expects.
  int status = -1;
  std::string out;
};

// Runs ARGV without a shell and collects standard output.
Outcome run(const std::vector<std::string>& argv) {
  auto pipe = quorvel::base::make_pipe();
  if (!pipe) return {};
  auto child = quorvel::base::spawn({.argv = argv, .fd_actions = {quorvel::base::FdAction::dup(pipe->write.get(), 1)}});
  if (!child) return {};
  // The parent's own write end has to go first, or the read loop would wait forever for the end of
  // file. Reading to the end before wait() also keeps a child that fills the pipe from blocking
  // for good.
  pipe->write.reset();
  Outcome outcome;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe->read.get(), buffer, sizeof buffer)) > 0;) outcome.out.append(buffer, std::size_t(n));
  outcome.status = child->wait().value_or(-1);
  return outcome;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, closed at the end of the statement; Linux refuses to execute a file
// still open for writing. Truncating keeps the file's mode, so a patched program stays executable.
void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class Marker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(tool)) << tool;
    ASSERT_TRUE(fs::exists(probe)) << probe << " (built with the tests)";
    std::string templ = (fs::temp_directory_path() / "marker-XXXXXX").string();
    // mkdtemp writes the chosen name over the X letters, hence the mutable string.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path copy_of_probe() {
    const fs::path copy = dir_ / "probe";
    // Replaces an earlier copy, so each turn of a loop starts from the unpatched probe; the
    // executable bit is copied along.
    fs::copy_file(probe, copy, fs::copy_options::overwrite_existing);
    return copy;
  }

  fs::path dir_;
};

TEST_F(Marker, TheBuiltProgramCarriesTheAppImageCode) {
  EXPECT_EQ(package_kind(), PackageKind::appimage);
  EXPECT_EQ(run({probe.string()}).out, "appimage\n");
  const auto printed = run({tool.string(), probe.string()});
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.out, "appimage\n");
}

TEST_F(Marker, PackagingToolRewritesTheCodeInPlace) {
  for (std::string_view word : {"deb", "rpm", "appimage"}) {
    SCOPED_TRACE(word);
    const fs::path copy = copy_of_probe();
    const std::string before = slurp(copy);
    ASSERT_EQ(run({tool.string(), copy.string(), std::string(word)}).status, 0);
    const std::string after = slurp(copy);
    ASSERT_EQ(after.size(), before.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < after.size(); ++i) differing += after[i] != before[i];
    // A code is three bytes long, and letters that stay the same do not count: APP to DEB changes
    // three, APP to RPM two, and writing appimage again none.
    EXPECT_LE(differing, 3u);
    EXPECT_EQ(run({copy.string()}).out, std::string(word) + "\n");
    EXPECT_EQ(run({tool.string(), copy.string()}).out, std::string(word) + "\n");
  }
}

TEST_F(Marker, PackagingToolWritesOnlyTheLinuxKindsAndListsThem) {
  const auto listed = run({tool.string(), "--list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "deb rpm appimage\n");
  const fs::path copy = copy_of_probe();
  const std::string before = slurp(copy);
  for (std::string_view word : {"msi", "nsis", "unknown", "DEB", ""}) {
    SCOPED_TRACE(word);
    // Status 2 stands for refused arguments; a file that cannot be used gives 1, as the ambiguous
    // markers below show.
    EXPECT_EQ(run({tool.string(), copy.string(), std::string(word)}).status, 2);
  }
  EXPECT_EQ(slurp(copy), before);
}

// Codes the tool does not write, and broken fields, patched by hand.
TEST_F(Marker, TheProgramReadsEveryCodeAtRunTime) {
  struct Case {
    std::string_view code;
    std::string_view word;
    // By default the code itself is overwritten; offset 0 hits the first byte of the prefix, which
    // then no longer matches.
    std::size_t at_offset = marker_prefix.size();
  } cases[] = {
      {"DEB", "deb"}, {"RPM", "rpm"}, {"APP", "appimage"}, {"MSI", "msi"}, {"NSS", "nsis"}, {"app", "unknown"},
      {"XYZ", "unknown"}, {"X", "unknown", 0}, {"-", "unknown", 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const fs::path copy = copy_of_probe();
    std::string bytes = slurp(copy);
    const auto at = bytes.find(marker_prefix);
    ASSERT_NE(at, std::string::npos);
    // Replaces as many bytes as it inserts, so nothing in the executable shifts.
    bytes.replace(at + c.at_offset, c.code.size(), c.code);
    spit(copy, bytes);
    EXPECT_EQ(run({copy.string()}).out, std::string(c.word) + "\n");
  }
}

TEST_F(Marker, PackagingToolRefusesAmbiguousOrMissingMarkers) {
  const std::string field = std::string(marker_prefix) + "APP";
  struct Case {
    std::string_view name;
    std::string content;
    std::vector<std::string> extra;
    int status;
  } cases[] = {
      {"no marker", "just some bytes", {"deb"}, 1},
      {"prefix twice", "a" + field + "b" + field + "c", {"deb"}, 1},
      {"prefix twice, printing", field + field, {}, 1},
      {"cut short", "xx" + std::string(marker_prefix) + "A", {"deb"}, 1},
      {"kind the tool does not write", "x" + field, {"msi"}, 2},
      {"unknown kind word", "x" + field, {"DEB"}, 2},
      {"too many arguments", "x" + field, {"deb", "rpm"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "file";
    spit(file, c.content);
    std::vector<std::string> argv = {tool.string(), file.string()};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(run(argv).status, c.status);
    // A refusal must leave the file byte for byte as it was.
    EXPECT_EQ(slurp(file), c.content);
  }
  EXPECT_EQ(run({tool.string(), (dir_ / "missing").string(), "deb"}).status, 1);
}

TEST(MarkerWords, KindWordsAndCodes) {
  // `unknown` is left out of the round trip, being the result for a word that is not recognised;
  // it has its own checks below.
  for (auto kind : {PackageKind::deb, PackageKind::rpm, PackageKind::appimage, PackageKind::msi, PackageKind::nsis}) {
    EXPECT_EQ(parse_kind_word(kind_word(kind)), kind);
    EXPECT_EQ(kind_of_code(code_of_kind(kind)), kind);
  }
  EXPECT_EQ(kind_word(PackageKind::unknown), "unknown");
  EXPECT_EQ(parse_kind_word("AppImage"), PackageKind::unknown);
  EXPECT_EQ(platform_word, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(arch_word(), "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(arch_word(), "aarch64");
#endif
}

}  // namespace
