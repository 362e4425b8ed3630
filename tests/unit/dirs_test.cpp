/*
 * Checks how the toolkit picks the application data, resource and download folders, and how it
 * names a downloaded file. The environment decides some of these, so ScopedEnv changes a variable
 * for a block and puts it back when the block ends. The fixtures build small real trees under the
 * temporary folder, because the rules depend on what exists on disk. Several tests change the tree
 * or the inputs between two checks, so the order of their steps matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "toolkit/dirs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::toolkit;

// Sets or unsets a variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
  // name is kept as a bare pointer and must outlive the object, as the string literals used here
  // do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  // A variable that was not set is unset again rather than left empty, since an empty HOME is a
  // case of its own below.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  // A copy would restore the variable a second time, at the end of another scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppDataDir, Rules) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
    EXPECT_EQ(app_data_dir("fenwold.quorvel").value(), fs::path("/srv/xdg/fenwold.quorvel"));
  }
  {
    // A relative XDG_DATA_HOME is passed over, and the folder comes from HOME instead.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/dir");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(app_data_dir("fenwold.quorvel").value(), fs::path("/home/u/.local/share/fenwold.quorvel"));
  }
  {
    // An empty HOME falls back to the user database.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "");
    auto dir = app_data_dir("fenwold.quorvel");
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->is_absolute());
    EXPECT_NE(dir->native().rfind("/.local/share/fenwold.quorvel"), std::string::npos);
    // An empty HOME joined as it stands would give "/.local/share/...", which is absolute and
    // passes the two checks above.
    EXPECT_NE(dir->native().substr(0, 2), "/.");
  }
}

// The process id in the name keeps test processes running at the same time out of one another's
// tree.
class ResourceDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("resdir-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "build/bin");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ResourceDir, LinuxRules) {
  ResourceDirInputs in{.executable = root_ / "bin/quorvel", .appdir = std::nullopt, .product_name = "Quorvel",
                       .build_tree = std::nullopt};
  // No lib/Quorvel stands beside bin yet, so the fixed system folder is the answer.
  EXPECT_EQ(resource_dir_for(in), fs::path("/usr/lib/Quorvel"));

  in.appdir = "/tmp/.mount_x";
  EXPECT_EQ(resource_dir_for(in), fs::path("/tmp/.mount_x/usr/lib/Quorvel"));

  // The appdir is still set here, so this also shows that an existing lib folder beside bin goes
  // first. The expected path is canonical because the temporary folder may itself be reached
  // through a link.
  fs::create_directories(root_ / "lib/Quorvel");
  EXPECT_EQ(resource_dir_for(in), fs::canonical(root_ / "lib/Quorvel"));
}

TEST_F(ResourceDir, BuildTreeIsItsOwnResourceDir) {
  ResourceDirInputs in{.executable = root_ / "build/bin/quorvel", .appdir = std::nullopt, .product_name = "Quorvel",
                       .build_tree = root_ / "build"};
  EXPECT_EQ(resource_dir_for(in), root_ / "build");
  // A copy elsewhere takes the installed rules.
  in.executable = root_ / "bin/quorvel";
  EXPECT_EQ(resource_dir_for(in), fs::path("/usr/lib/Quorvel"));
}

}  // namespace

namespace {

// Downloads is left out of the tree on purpose: download_dir has to create it.
class DownloadFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("downloads-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(DownloadFolder, TheConfiguredFolderUnlessItIsHomeOrRelative) {
  ScopedEnv home("HOME", (root_ / "home").native());
  const fs::path downloads = root_ / "home/Downloads";
  struct Case {
    std::optional<fs::path> configured;
    fs::path expected;
  } cases[] = {
      {std::nullopt, downloads},
      {root_ / "home", downloads},
      {root_ / "home/", downloads},
      {fs::path("relative/dir"), downloads},
      {root_ / "elsewhere/incoming", root_ / "elsewhere/incoming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(none)"));
    auto dir = download_dir(c.configured);
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    EXPECT_EQ(*dir, c.expected);
    EXPECT_TRUE(fs::is_directory(*dir));
  }
  // A file where the folder should be is not a folder.
  fs::remove_all(downloads);
  { std::ofstream(downloads) << "x"; }
  // Something other than a folder is in the way, so an error comes back instead of a path that
  // cannot be written into.
  EXPECT_FALSE(download_dir(std::nullopt).has_value());
}

TEST_F(DownloadFolder, UnusedNamesNeverNameAnExistingEntry) {
  const fs::path dir = root_ / "home";
  { std::ofstream(dir / "bashrc") << "x"; }
  { std::ofstream(dir / "dl.desktop") << "x"; }
  { std::ofstream(dir / "dl (1).desktop") << "x"; }
  // The link points at nothing. A check that follows links would call the name free, and writing
  // to it would create the target.
  fs::create_symlink(dir / "nowhere", dir / "link");
  struct Case {
    std::string_view suggested;
    std::string expected;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"bashrc", "bashrc (1)"},
      {"dl.desktop", "dl (2).desktop"},
      {"link", "link (1)"},
      {"../../etc/passwd", "passwd"},
      {".bashrc", "bashrc (1)"},
      {"..", "download"},
      {"", "download"},
  };
  // For "dl.desktop" both the plain name and "(1)" are taken, so the number goes on to 2.
  // ".bashrc" first loses its dot, then meets the existing "bashrc" and becomes "bashrc (1)".
  for (const auto& c : cases) EXPECT_EQ(unused_file_name(dir, c.suggested), dir / c.expected) << c.suggested;
  // Nor a name another download that is not yet complete will have.
  EXPECT_EQ(unused_file_name(dir, "report.pdf", 0, {dir / "report.pdf", dir / "report (1).pdf"}), dir / "report (2).pdf");
}

// What the page suggests may be longer than a file name can be (255 bytes
// here, a tmpfs or ext4): the name is shortened so that it can be made.
TEST_F(DownloadFolder, LongNamesAreShortenedInWholeCharactersKeepingTheExtension) {
  const fs::path dir = root_ / "home";
  const std::string e = "\xC3\xA9";  // two bytes
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  { std::ofstream(dir / (times("L", 251) + ".txt")) << "x"; }
  // The spare bytes are room for a suffix added later. With two-byte characters, 255 - 11 - 4 for
  // ".txt" leaves 240 bytes, so 120 characters; with no extension or spare, 127 characters make
  // 254 bytes, as half a character may not fill the last one. Where 251 letters and ".txt" are
  // taken, " (1)" costs four letters more: 247 + 4 + 4 = 255.
  struct Case {
    std::string suggested;
    std::size_t spare;
    std::string expected;
  } cases[] = {
      {times("L", 255), 0, times("L", 255)},
      {times("L", 300), 0, times("L", 255)},
      {times("L", 300), 11, times("L", 244)},
      {times("L", 300) + ".txt", 0, times("L", 247) + " (1).txt"},
      {times(e, 200), 0, times(e, 127)},
      {times(e, 200) + ".txt", 0, times(e, 125) + ".txt"},
      {times(e, 200) + ".txt", 11, times(e, 120) + ".txt"},
      {"dir/" + times("L", 300) + ".tar.gz", 0, times("L", 252) + ".gz"},
      // Not an extension but the end of a long name.
      {"a." + times("x", 300), 0, "a." + times("x", 253)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested.size());
    const fs::path file = unused_file_name(dir, c.suggested, c.spare);
    EXPECT_EQ(file, dir / c.expected);
    EXPECT_LE(file.filename().native().size() + c.spare, 255u);
    const std::string made = file.native() + std::string(c.spare, 'w');
    EXPECT_TRUE(std::ofstream(made)) << "the name can be made";
    // The first two cases expect the same name, so a file left behind would turn the second into a
    // numbered one.
    fs::remove(made);
  }
}

}  // namespace
