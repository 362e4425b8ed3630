// Installation of verified packages, on real files in temporary directories,
// with real child processes (tar, dpkg-deb, dpkg, and shell-script stand-ins
// for pkexec, zenity, kdialog, sudo, dpkg and rpm).

#include "update/install.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_https.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::update::install;
using quorvel::update::PackageKind;

const fs::path fixtures = fs::path(QUORVEL_SOURCE_DIR) / "tests/unit/fixtures/install";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A file that is missing or cannot be opened reads as an empty string, not as an error, so a check
// against "" cannot tell the two apart. Binary mode and the explicit iterators keep NUL bytes and
// line ends as they are.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates missing parent folders and replaces old content. The unnamed stream is closed at the end
// of its statement, so the bytes are on file before the mode is set. Setting the mode separately
// makes it exact, whatever the file-creation mask is.
void write_text(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// The mask 07777 keeps set-user-id, set-group-id and sticky beside the nine permission bits, so a
// leftover 04000 shows up in a comparison with 0755. If stat() fails, the test is marked failed
// and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted, because directory iteration has no fixed order. Names with a leading dot are included,
// so a forgotten hidden scratch folder is seen. A missing directory throws instead of passing for
// an empty one.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Returns the raw status of std::system(), not an exit code. Callers compare it with 0, which
// means that the shell ran and the command succeeded.
int shell(const std::string& command) { return std::system(command.c_str()); }

// The first 64 bytes of this program: an ELF header of this machine.
std::string own_elf_header() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return head;
}

// An AppImage for this machine as far as its first bytes go: this machine's
// ELF header with the type-2 magic at offset 8, then TEXT.
std::string appimage_of(std::string_view text) {
  std::string head = own_elf_header();
  head.replace(8, 3, "AI\x02", 3);
  return head + std::string(text);
}

const std::string new_app = appimage_of(new_app);

// A .deb named NAME for ARCH, built by dpkg-deb in DIR.
std::string build_deb(const fs::path& dir, const std::string& name, const std::string& arch) {
  const fs::path tree = dir / ("tree-" + arch);
  fs::create_directories(tree / "DEBIAN");
  std::ofstream(tree / "DEBIAN/control") << "Package: " << name << "\nVersion: 1.0.0\nArchitecture: " << arch
                                          << "\nMaintainer: Quorvel developers <dev@quorvel.invalid>\n"
                                             "Description: test package of the updater\n";
  fs::create_directories(tree / "usr/share" / name);
  std::ofstream(tree / "usr/share" / name / "marker.txt") << "installed by the updater test\n";
  const fs::path out = dir / (name + "_" + arch + ".deb");
  if (shell("dpkg-deb --root-owner-group --build " + tree.string() + " " + out.string() + " >/dev/null") != 0)
    return {};
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using quorvel::testing::EnvScope;

// A lock on PATH held by another process (`flock -x PATH sh -c ...`, as the
// user AS if given) until this goes: the holder leads a process group of its
// own, and the whole group is killed and the holder reaped at the end.
class LockHolder {
 public:
  LockHolder(const fs::path& path, const fs::path& ready, std::optional<std::string> as = std::nullopt) {
    std::vector<std::string> argv;
    if (as) argv = {"setpriv", "--reuid=" + *as, "--regid=" + *as, "--clear-groups"};
    for (const std::string& a : std::vector<std::string>{"flock", "-x", path.string(), "sh", "-c",
                                                        "touch \"$0\" && exec sleep 600", ready.string()})
      argv.push_back(a);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(10000);
    }
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool holding() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-install-test-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X characters, hence the modifiable string. The new
    // folder has mode 0700.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    tmp = root / "tmp";
    cache = root / "cache";
    fs::create_directories(tmp);
    fs::create_directories(cache);
    // From here on temp_directory_path() gives this folder too. It starts on the same file system
    // as the root, so a plain installation finds its scratch place here at the first try.
    env.set("TMPDIR", tmp.string());
    env.set("XDG_CACHE_HOME", cache.string());
  }
  void TearDown() override {
    // Last mounted, first detached, because a later mount may rest on an earlier one. This has to
    // precede remove_all(), which would otherwise walk into the mounts and fail on the mount
    // points. MNT_DETACH works even while something in the mount is still open.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    // The overload with an error code does not throw, so a leftover file cannot turn a passed test
    // into a failed one.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // A tmpfs at ROOT/NAME, or nullopt with the reason when this machine does
  // not allow mounting.
  std::optional<fs::path> mount_tmpfs(const std::string& name, std::string& reason) {
    fs::path dir = root / name;
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m") != 0) {
      reason = "cannot mount a tmpfs here (" + quorvel::os_error({}, errno).message + ")";
      return std::nullopt;
    }
    mounts.push_back(dir);
    return dir;
  }

  fs::path root, tmp, cache;
  // Mount points in the order they were made; TearDown relies on that order.
  std::vector<fs::path> mounts;
  EnvScope env;
};

// --- AppImage, plain file ------------------------------------------------

TEST_F(InstallTest, PlainAppImageReplacesTheFileAndKeepsItsBits) {
  // msi, nsis and an unknown marker take the same path as the AppImage.
  for (PackageKind kind : {PackageKind::appimage, PackageKind::msi, PackageKind::nsis, PackageKind::unknown}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const fs::path apps = root / "apps";
    fs::remove_all(apps);
    const fs::path exe = apps / "Quorvel.AppImage";
    write_text(exe, "old version", fs::perms(0751));
    struct stat old {};
    ASSERT_EQ(::stat(exe.c_str(), &old), 0);

    const mode_t mask = ::umask(077);
    auto result = install(bytes(appimage_of("new version, longer than the old one")), exe, kind);
    ::umask(mask);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(read_text(exe), appimage_of("new version, longer than the old one"));
    EXPECT_EQ(mode_of(exe), 0751u);  // exactly, not filtered by the file-creation mask
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, old.st_ino);
    EXPECT_EQ(st.st_nlink, 1u);  // the backup name is gone with the scratch directory
    EXPECT_EQ(entries(apps), std::vector<std::string>{"Quorvel.AppImage"});
    EXPECT_TRUE(entries(tmp).empty());
  }
}

// There is no old file to take the mode from or to replace. The system's own text must reach the
// caller, and no scratch folder may stay behind.
TEST_F(InstallTest, MissingExecutableFailsWithTheSystemError) {
  auto result = install(bytes("new"), root / "absent.AppImage", PackageKind::appimage);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("No such file or directory"), std::string::npos) << result.error().message;
  EXPECT_TRUE(entries(tmp).empty());
}

// --- AppImage inside a gzip-compressed tar -----------------------------------

struct ArchiveCase {
  std::string name;
  // Shell commands run in the directory being archived, then the names given
  // to tar in this order.
  std::string setup;
  // The order matters twice: "first" means first in the archive, and tar stores a second name of a
  // file it has already packed as a hard-link entry. That is why payload stands before
  // app.AppImage in the hard-link case.
  std::string members;
  // Without a value the archive must be refused and the old program must keep its content and
  // mode.
  std::optional<std::string> installed;  // content expected at the executable path
  // Compared only when an installation is expected; refused cases leave it at 0.
  unsigned mode = 0;
};

TEST_F(InstallTest, GzipTarInstallsTheFirstRegularAppImageEntry) {
  const std::string not_found = "binary for the current target not found in the archive";
  const std::vector<ArchiveCase> cases = {
      {"first of two, with its bits",
       "mkdir -p docs bin && echo readme > docs/readme.txt && { cat ../head; printf first; } > bin/Quorvel.AppImage && "
       "chmod 0751 bin/Quorvel.AppImage && { cat ../head; printf second; } > other.AppImage && chmod 0700 other.AppImage",
       "docs/readme.txt bin/Quorvel.AppImage other.AppImage", appimage_of("first"), 0751},
      {"a symlink so named is passed over", "printf payload > payload && ln -s payload link.AppImage && "
       "{ cat ../head; printf real; } > z.AppImage && chmod 0705 z.AppImage",
       "link.AppImage z.AppImage", appimage_of("real"), 0705},
      {"lower-case extension", "printf x > app.appimage", "app.appimage", std::nullopt},
      {"only a symlink", "printf payload > payload && ln -s payload app.AppImage", "payload app.AppImage",
       std::nullopt},
      {"only a hard link", "printf payload > payload && ln payload app.AppImage", "payload app.AppImage",
       std::nullopt},
      {"a directory so named", "mkdir tools.AppImage && printf x > tools.AppImage/inner", "tools.AppImage",
       std::nullopt},
      {"dot only at the start", "printf x > .AppImage", ".AppImage", std::nullopt},
      {"AppImage not the last extension", "printf x > app.AppImage.old", "app.AppImage.old", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = root / "archive", apps = root / "apps";
    fs::remove_all(work);
    fs::remove_all(apps);
    fs::create_directories(work / "content");
    write_text(work / "head", appimage_of(""));
    ASSERT_EQ(shell("cd " + (work / "content").string() + " && " + c.setup + " && tar -czf ../package.tar.gz " +
                    c.members),
              0);
    const fs::path exe = apps / "Quorvel.AppImage";
    write_text(exe, "old version", fs::perms(0755));
    const std::string package = read_text(work / "package.tar.gz");

    auto result = install(bytes(package), exe, PackageKind::appimage);
    if (c.installed) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(read_text(exe), *c.installed);
      EXPECT_EQ(mode_of(exe), c.mode);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, not_found);
      EXPECT_EQ(read_text(exe), "old version");
      EXPECT_EQ(mode_of(exe), 0755u);
    }
    EXPECT_EQ(entries(apps), std::vector<std::string>{"Quorvel.AppImage"});
    EXPECT_TRUE(entries(tmp).empty());
  }
}

// --- Finding a scratch directory on the AppImage's file system ------------

TEST_F(InstallTest, ScratchDirectoryCandidatesAcrossFileSystems) {
  std::string reason;
  auto mnt = mount_tmpfs("mnt", reason);
  if (!mnt) GTEST_SKIP() << reason;

  auto mtime = [](const fs::path& dir) {
    struct stat st {};
    ::stat(dir.c_str(), &st);
    return std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  const fs::path exe = *mnt / "apps/Quorvel.AppImage";
  const fs::path other_fs_cache = cache;  // beside TMPDIR, not on the tmpfs
  const fs::path mnt_cache = *mnt / "cache";
  const fs::path mnt_home = *mnt / "home";
  fs::create_directories(mnt_cache);
  fs::create_directories(mnt_home / ".cache");

  struct Case {
    std::string name;
    std::optional<std::string> xdg_cache, home;
    fs::path used;                        // directory expected to have held the scratch directory
    std::optional<std::string> failure;   // part of the expected message
  };
  const std::vector<Case> cases = {
      {"cache directory on the AppImage's file system", mnt_cache.string(), std::nullopt, mnt_cache, {}},
      {"relative XDG_CACHE_HOME falls back to HOME/.cache", "relative/cache", mnt_home.string(), mnt_home / ".cache",
       {}},
      {"cache elsewhere too: the AppImage's own directory", other_fs_cache.string(), std::nullopt, exe.parent_path(),
       {}},
      {"a missing cache directory is passed over: the AppImage's own directory", (*mnt / "missing").string(),
       std::nullopt, exe.parent_path(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("XDG_CACHE_HOME", c.xdg_cache);
    env.set("HOME", c.home);
    fs::remove_all(exe.parent_path());
    write_text(exe, "old version", fs::perms(0755));
    std::optional<std::pair<long, long>> before;
    if (!c.used.empty()) before = mtime(c.used);
    ::usleep(2000);

    auto result = install(bytes(new_app), exe, PackageKind::appimage);
    if (c.failure) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find(*c.failure), std::string::npos) << result.error().message;
      EXPECT_EQ(read_text(exe), "old version");
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(read_text(exe), new_app);
      EXPECT_NE(mtime(c.used), *before) << "no scratch directory was made in " << c.used;
    }
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_TRUE(entries(mnt_cache).empty());
    EXPECT_TRUE(entries(mnt_home / ".cache").empty());
    EXPECT_EQ(entries(exe.parent_path()), std::vector<std::string>{"Quorvel.AppImage"});
  }
}

// A base that takes no directory (TMPDIR missing, the cache folder missing)
// is passed over for the next one; only when none takes one is its error told.
TEST_F(InstallTest, ABaseThatTakesNoScratchDirectoryIsPassedOver) {
  const fs::path exe = root / "apps/Quorvel.AppImage";
  env.set("TMPDIR", (root / "missing-tmp").string());
  env.set("XDG_CACHE_HOME", (root / "missing-cache").string());
  write_text(exe, "old version", fs::perms(0755));
  auto result = install(bytes(new_app), exe, PackageKind::appimage);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_text(exe), new_app);
  EXPECT_EQ(entries(root / "apps"), std::vector<std::string>{"Quorvel.AppImage"});

  // A read-only TMPDIR (a read-only bind mount: root writes past modes).
  const fs::path ro_tmp = root / "ro-tmp";
  fs::create_directories(ro_tmp);
  if (::mount(tmp.c_str(), ro_tmp.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    mounts.push_back(ro_tmp);
    ASSERT_EQ(::mount(nullptr, ro_tmp.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << quorvel::os_error({}, errno).message;
    env.set("TMPDIR", ro_tmp.string());
    write_text(exe, "old version", fs::perms(0755));
    result = install(bytes(new_app), exe, PackageKind::appimage);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(read_text(exe), new_app);
    EXPECT_EQ(entries(root / "apps"), std::vector<std::string>{"Quorvel.AppImage"});
  }

  const fs::path nowhere = root / "missing-apps/Quorvel.AppImage";
  result = install(bytes(new_app), nowhere, PackageKind::appimage);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("No such file or directory"), std::string::npos) << result.error().message;
}

// Another user who may read a base folder (TMPDIR, the cache, the AppImage's
// folder) may lock it; that holds back no installation.
TEST_F(InstallTest, AnotherUsersLockOnABaseHoldsNothingBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a lock as another user needs root";
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  const fs::path flags = root / "flags";
  fs::create_directories(flags);
  ASSERT_EQ(::chmod(flags.c_str(), 0777), 0);
  const fs::path apps = root / "apps", exe = apps / "Quorvel.AppImage";
  write_text(exe, "old version", fs::perms(0755));
  std::vector<std::unique_ptr<LockHolder>> holders;
  for (const auto& base : {tmp, cache, apps}) {
    holders.push_back(std::make_unique<LockHolder>(base, flags / base.filename(), "65534"));
    ASSERT_TRUE(holders.back()->holding()) << base;
  }
  for (PackageKind kind : {PackageKind::appimage, PackageKind::deb}) {
    SCOPED_TRACE(quorvel::update::kind_word(kind));
    auto staging = std::async(std::launch::async, [&] { return quorvel::update::StagedPackage::create(kind, exe); });
    const bool done = staging.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!done) holders.clear();  // lets the blocked call return
    ASSERT_TRUE(done) << "the installation waited for another user's lock";
    auto staged = staging.get();
    ASSERT_TRUE(staged) << staged.error().message;
  }
  EXPECT_TRUE(entries(tmp).empty());
}

TEST_F(InstallTest, NoCandidateOnTheAppImagesFileSystemLeavesItUntouched) {
  std::string reason;
  auto mnt = mount_tmpfs("mnt", reason);
  if (!mnt) GTEST_SKIP() << reason;
  // An AppImage that is itself a mount point: no directory, not even its own,
  // shares its file system.
  const fs::path exe = root / "apps/Quorvel.AppImage";
  write_text(exe, "placeholder");
  write_text(*mnt / "Quorvel.AppImage", "old version", fs::perms(0755));
  ASSERT_EQ(::mount((*mnt / "Quorvel.AppImage").c_str(), exe.c_str(), nullptr, MS_BIND, nullptr), 0)
      << quorvel::os_error({}, errno).message;
  mounts.push_back(exe);

  auto result = install(bytes(new_app), exe, PackageKind::appimage);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "temp directory is not on the same mount point as the AppImage");
  EXPECT_EQ(read_text(exe), "old version");
  EXPECT_TRUE(entries(tmp).empty());
  EXPECT_TRUE(entries(cache).empty());
  EXPECT_EQ(entries(root / "apps"), std::vector<std::string>{"Quorvel.AppImage"});
}

// What is installed must be a program its owner can run, and no more: never
// empty, never set-id, never writable by group or others.
TEST_F(InstallTest, UnusableAppImagesAreRefusedAndModesBounded) {
  struct Case {
    std::string name;
    unsigned old_mode;
    std::string setup;  // for a tar.gz package: commands run in its content folder, which holds new.AppImage
    std::string plain;  // otherwise: the package itself
    std::optional<unsigned> installed_mode;  // none: refused with MESSAGE
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an empty package", 0755, "", "", std::nullopt, "the new AppImage is empty"},
      {"set-id and world write taken off the old bits", 04777, "", appimage_of("new"), 0755u, ""},
      {"old bits without the owner's execute", 0644, "", appimage_of("new"), std::nullopt,
       "the new AppImage would not be executable by its owner (mode 0644)"},
      {"an empty entry", 0755, "chmod 0755 new.AppImage", "", std::nullopt, "the new AppImage is empty"},
      {"an entry of mode 0000", 0755, "{ cat ../head; printf new; } > new.AppImage && chmod 0000 new.AppImage", "", std::nullopt,
       "the new AppImage would not be executable by its owner (mode 0000)"},
      {"an entry of mode 4777", 0755, "{ cat ../head; printf new; } > new.AppImage && chmod 4777 new.AppImage", "", 0755u, ""},
      {"an entry writable by its group", 0755, "{ cat ../head; printf new; } > new.AppImage && chmod 0775 new.AppImage", "", 0755u, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = root / "archive", apps = root / "apps", exe = apps / "Quorvel.AppImage";
    fs::remove_all(work);
    fs::remove_all(apps);
    write_text(exe, "old version");
    ASSERT_EQ(::chmod(exe.c_str(), c.old_mode), 0);
    std::string package = c.plain;
    if (!c.setup.empty()) {
      fs::create_directories(work / "content");
      write_text(work / "content/new.AppImage", "");
      write_text(work / "head", appimage_of(""));
      ASSERT_EQ(shell("cd " + (work / "content").string() + " && " + c.setup +
                      " && tar -czf ../package.tar.gz new.AppImage"),
                0);
      package = read_text(work / "package.tar.gz");
    }

    auto result = install(bytes(package), exe, PackageKind::appimage);
    if (c.installed_mode) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(read_text(exe), appimage_of("new"));
      EXPECT_EQ(mode_of(exe), *c.installed_mode);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_EQ(read_text(exe), "old version");
      EXPECT_EQ(mode_of(exe), c.old_mode);
    }
    EXPECT_EQ(entries(apps), std::vector<std::string>{"Quorvel.AppImage"});
    EXPECT_TRUE(entries(tmp).empty());
  }
}

// A folder its user may write but not read (0333): opening it to flush its
// entries fails. The swap is made by then, so that is no failure, and the
// new file stays. Root reads any folder, so this runs as another user.
TEST_F(InstallTest, AFolderThatCannotBeFlushedKeepsTheNewFile) {
  if (::geteuid() == 0) {
    const auto self = fs::canonical("/proc/self/exe").string();
    // Under qemu-user, the arm64 test program finds its libraries through
    // QEMU_LD_PREFIX, which --reset-env would drop.
    const char* qemu_root = std::getenv("QEMU_LD_PREFIX");
    const std::string keep = qemu_root ? std::string("env QEMU_LD_PREFIX=") + qemu_root + " " : "";
    const int status = shell("setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env " + keep + self +
                             " --gtest_filter=InstallTest.AFolderThatCannotBeFlushedKeepsTheNewFile >/dev/null 2>&1");
    EXPECT_EQ(status, 0) << "the test as the user nobody failed; run it as a user other than root to see why";
    return;
  }
  const fs::path apps = root / "apps", exe = apps / "Quorvel.AppImage";
  write_text(exe, "old version", fs::perms(0755));
  // The cache is elsewhere on this file system, so the scratch folder goes to
  // TMPDIR beside it, as usual.
  ASSERT_EQ(::chmod(apps.c_str(), 0333), 0);
  auto result = install(bytes(new_app), exe, PackageKind::appimage);
  ::chmod(apps.c_str(), 0755);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_text(exe), new_app);
  EXPECT_EQ(entries(apps), std::vector<std::string>{"Quorvel.AppImage"});
  EXPECT_TRUE(entries(tmp).empty());
}

// TMPDIR on a bind mount of the AppImage's own file system (as toolbox or
// PrivateTmp give): the device numbers match, yet link() and rename() across
// the two mounts fail with EXDEV. That candidate is passed over.
TEST_F(InstallTest, TmpdirOnABindMountOfTheSameFileSystem) {
  const fs::path real = root / "real-tmp", bound = root / "bound-tmp";
  fs::create_directories(real);
  fs::create_directories(bound);
  if (::mount(real.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here (" << quorvel::os_error({}, errno).message << ")";
  mounts.push_back(bound);
  env.set("TMPDIR", bound.string());
  const fs::path exe = root / "apps/Quorvel.AppImage";
  write_text(exe, "old version", fs::perms(0755));

  auto result = install(bytes(new_app), exe, PackageKind::appimage);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_text(exe), new_app);
  EXPECT_TRUE(entries(bound).empty());
  EXPECT_TRUE(entries(cache).empty());
  EXPECT_EQ(entries(root / "apps"), std::vector<std::string>{"Quorvel.AppImage"});
}

// Scratch folders left by runs that ended without removing them (a killed
// installation) go at the next installation; one that a live run holds
// locked, one of another user, and anything else stay.
TEST_F(InstallTest, StaleScratchFoldersOfRunsNoLongerAliveAreRemoved) {
  const fs::path apps = root / "apps", exe = apps / "Quorvel.AppImage";
  write_text(exe, "old version", fs::perms(0755));
  const std::vector<fs::path> stale = {tmp / ".quorvel-appimage-Ab12Cd", cache / "quorvel-deb-xYz123",
                                       apps / ".quorvel-appimage-000000", tmp / "quorvel-rpm-QQQQQQ"};
  for (const auto& dir : stale) write_text(dir / "next.AppImage", std::string(1 << 20, 'x'));
  const fs::path held = tmp / "quorvel-deb-HELD00", foreign = tmp / "quorvel-deb-OTHER0";
  const std::vector<fs::path> kept = {held, foreign, tmp / "quorvel-deb-short", tmp / "quorvel-rpm-ABCDEFG",
                                      tmp / "quorvel-deb-ab-def"};
  for (const auto& dir : kept) write_text(dir / "package.deb", "kept");
  write_text(tmp / "quorvel-rpm-FILE00", "a file, not a folder");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  // A live run: another process holds the folder's lock for the whole test.
  auto holder = std::make_unique<LockHolder>(held, root / "holding");
  ASSERT_TRUE(holder->holding());

  auto result = install(bytes(new_app), exe, PackageKind::appimage);
  holder.reset();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_text(exe), new_app);
  for (const auto& dir : stale) EXPECT_FALSE(fs::exists(dir)) << dir;
  for (const auto& dir : kept) {
    if (dir == foreign && ::geteuid() != 0) continue;  // not made another user's here
    EXPECT_EQ(read_text(dir / "package.deb"), "kept") << dir;
  }
  EXPECT_TRUE(fs::is_regular_file(tmp / "quorvel-rpm-FILE00"));
}

// A declared size is not checked by anything when it arrives: room for it is
// claimed only a bounded step ahead of the bytes written.
TEST_F(InstallTest, ADeclaredSizeClaimsRoomOnlyAStepAheadOfTheBytes) {
  const fs::path exe = root / "apps/Quorvel.AppImage";
  write_text(exe, "old version", fs::perms(0755));
  auto staged = quorvel::update::StagedPackage::create(PackageKind::appimage, exe);
  ASSERT_TRUE(staged) << staged.error().message;
  auto allocated = [&] {
    struct stat st {};
    EXPECT_EQ(::fstat(staged->fd(), &st), 0);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  constexpr std::uint64_t step = 8u << 20, declared = std::uint64_t{1} << 30;
  ASSERT_TRUE(staged->reserve(declared));
  EXPECT_LE(allocated(), step + (1u << 20));
  const std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(staged->append(chunk));
  EXPECT_GE(allocated(), 20u << 20);
  EXPECT_LE(allocated(), (20u << 20) + step + (1u << 20));
}

// On the exit path every staged package that is not being installed goes,
// and none is staged after it. In a child process: it changes the process.
TEST_F(InstallTest, TheExitPathRemovesStagedPackages) {
  const fs::path exe = root / "apps/Quorvel.AppImage";
  write_text(exe, "old version", fs::perms(0755));
  EXPECT_EXIT(
      {
        auto first = quorvel::update::StagedPackage::create(PackageKind::appimage, exe);
        auto second = quorvel::update::StagedPackage::create(PackageKind::deb, exe);
        bool ok = first && second && first->append(bytes("partial")) && fs::exists(first->path()) &&
                  fs::exists(second->path());
        const fs::path gone_first = first ? first->path().parent_path() : fs::path();
        const fs::path gone_second = second ? second->path().parent_path() : fs::path();
        quorvel::update::abandon_staged_packages();
        ok = ok && !fs::exists(gone_first) && !fs::exists(gone_second);
        ok = ok && !quorvel::update::StagedPackage::create(PackageKind::appimage, exe);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(entries(tmp).empty());
  EXPECT_EQ(read_text(exe), "old version");
}

// --- deb and rpm -----------------------------------------------------------

// Puts stand-ins named TOOLS (and nothing else) on PATH and logs their calls.
class Doubles {
 public:
  // TOOLS maps a command name to the fixture script behind it, so one script can serve under
  // several names. The folder must be new for each object: copy_file() throws if the target
  // exists, and an old log would mix with the new one. The changes go into the caller's EnvScope
  // and last as long as that does.
  Doubles(EnvScope& env, const fs::path& dir, const std::map<std::string, std::string>& tools,
          const std::map<std::string, std::string>& answers)
      : log(dir / "log") {
    fs::create_directories(dir / "bin");
    fs::create_directories(log);
    for (const auto& [name, source] : tools) fs::copy_file(fixtures / source, dir / "bin" / name);
    // The whole PATH, not an addition to it, so a tool left out of TOOLS counts as not installed
    // even if the machine has it.
    env.set("PATH", (dir / "bin").string());
    env.set("QUORVEL_DOUBLE_LOG", log.string());
    // Each answer becomes a variable with a common prefix: pkexec_STATUS is passed as
    // QUORVEL_DOUBLE_pkexec_STATUS.
    for (const auto& [key, value] : answers) env.set(("QUORVEL_DOUBLE_" + key).c_str(), value);
  }

  // Every call as its name and arguments.
  std::vector<std::vector<std::string>> calls() const {
    // Returns an empty list if no tool has run, because the missing log reads as empty text.
    std::vector<std::vector<std::string>> result;
    std::istringstream in(read_text(log / "calls"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> call;
      std::size_t start = 0;
      // Fields are split at the byte 0x1F, so arguments with spaces stay whole. Three separators
      // give four fields: this loop takes those that end in a separator, and the line after it
      // adds the last one. Empty arguments are kept.
      for (std::size_t sep; (sep = line.find('\x1f', start)) != std::string::npos; start = sep + 1)
        call.push_back(line.substr(start, sep - start));
      call.push_back(line.substr(start));
      result.push_back(call);
    }
    return result;
  }

  fs::path log;
};

// An rpm's lead, an empty signature header and a main header whose one tag
// is ARCH: all of an rpm that the installation reads.
std::string rpm_bytes(const std::string& arch = "noarch") {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string rpm("\xED\xAB\xEE\xDB", 4);
  rpm.resize(96, '\x01');
  const std::string header_magic("\x8E\xAD\xE8\x01\0\0\0\0", 8);
  rpm += header_magic + be32(0) + be32(0);
  const std::string store = arch + '\0';
  rpm += header_magic + be32(1) + be32(static_cast<std::uint32_t>(store.size()));
  rpm += be32(1022) + be32(6) + be32(0) + be32(1) + store;
  rpm.resize(200, '\x01');
  return rpm;
}

TEST_F(InstallTest, PackagesOfTheWrongKindAreRefusedBeforeAnythingIsWritten) {
  Doubles doubles(env, root / "doubles", {{"pkexec", "double"}, {"sudo", "double"}, {"zenity", "double"}}, {});
  // The signature is 21 bytes long: eight for the archive line with its line end and thirteen for
  // "debian-binary".
  const std::string deb_magic("!<arch>\ndebian-binary", 21);
  std::string rpm_short("\xED\xAB\xEE\xDB", 4);
  // The right signature but too few bytes, so only the length can lead to the refusal.
  rpm_short.resize(96, '\x01');
  struct Case {
    std::string name;
    PackageKind kind;
    std::string package;
  };
  // The deb cut to 20 bytes is one short of the signature. The ELF text is written as two literals
  // because E is a hexadecimal digit and would otherwise be read as part of the escape before it.
  const std::vector<Case> cases = {
      {"rpm under the deb marker", PackageKind::deb, rpm_bytes()},
      {"AppImage under the deb marker", PackageKind::deb, "\x7f" "ELF\x02\x01\x01 an AppImage body"},
      {"tar archive under the deb marker", PackageKind::deb, "\x1f\x8b\x08\x00 compressed tar"},
      {"deb signature cut short", PackageKind::deb, deb_magic.substr(0, 20)},
      {"deb under the rpm marker", PackageKind::rpm, deb_magic + "\n2.0\n padding up to a hundred bytes"},
      {"rpm of only 96 bytes", PackageKind::rpm, rpm_short},
  };
  const fs::path exe = root / "apps/Quorvel.AppImage";
  write_text(exe, "old version");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = install(bytes(c.package), exe, c.kind);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "invalid updater binary format");
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_TRUE(entries(cache).empty());
    // The log file appears with the first call, so its absence shows that no privileged tool or
    // dialog was started.
    EXPECT_FALSE(fs::exists(doubles.log / "calls"));
    EXPECT_EQ(read_text(exe), "old version");
  }
}

// A package genuinely made for another machine is refused before anything is
// replaced or handed on: what the package itself says decides, not its name.
TEST_F(InstallTest, PackagesForAnotherMachineAreRefusedAndNothingChanges) {
  if (!fs::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
  const std::string own = own_elf_header();
  std::string other_machine = appimage_of("new version");  // e_machine, little-endian, at 18
  const bool own_is_aarch64 = own[18] == '\xB7' && own[19] == 0;
  other_machine[18] = own_is_aarch64 ? '\x3E' : '\xB7';  // x86-64 or AArch64
  other_machine[19] = 0;
  std::string other_class = appimage_of("new version");
  other_class[4] = own[4] == 2 ? 1 : 2;
  const std::string plain_elf = read_text("/bin/true");  // this machine's, but no AppImage
  const std::string foreign_deb_arch = own_is_aarch64 ? "amd64" : "arm64";
  const std::string own_deb_arch = own_is_aarch64 ? "arm64" : "amd64";
  const std::string foreign_deb = build_deb(root, "quorvel-arch", foreign_deb_arch);
  const std::string own_deb = build_deb(root, "quorvel-arch", own_deb_arch);
  ASSERT_FALSE(foreign_deb.empty());
  ASSERT_FALSE(own_deb.empty());
  const fs::path tar_dir = root / "tar";
  write_text(tar_dir / "Quorvel.AppImage", other_machine, fs::perms(0755));
  ASSERT_EQ(shell("cd " + tar_dir.string() + " && tar -czf ../other.tar.gz Quorvel.AppImage"), 0);
  const std::string other_tar = read_text(root / "other.tar.gz");
  const std::string all_deb = build_deb(root, "quorvel-all", "all");
  Doubles doubles(env, root / "doubles", {{"pkexec", "double"}}, {});

  struct Case {
    std::string name;
    PackageKind kind;
    std::string package;
    std::optional<std::string> failure;  // part of the message; none: installed
  };
  const std::string refused = "the package is not an AppImage for ";
  const std::vector<Case> cases = {
      {"an AppImage for another architecture", PackageKind::appimage, other_machine, "another architecture"},
      {"an AppImage of another class", PackageKind::appimage, other_class, "-bit program"},
      {"an ELF program that is no AppImage", PackageKind::appimage, plain_elf, "no AppImage type-2 magic"},
      {"a script", PackageKind::appimage, "#!/bin/sh\necho new\n", "not an ELF program"},
      {"an archive holding one for another architecture", PackageKind::appimage, other_tar, "another architecture"},
      {"a deb for another architecture", PackageKind::deb, foreign_deb,
       "the package is for architecture " + foreign_deb_arch + ", not this machine's " + own_deb_arch},
      {"an rpm for another architecture", PackageKind::rpm, rpm_bytes(own_is_aarch64 ? "x86_64" : "aarch64"),
       "the package is for architecture"},
      {"an rpm that names none", PackageKind::rpm, rpm_bytes("").substr(0, 96 + 16) + std::string(100, '\0'),
       "the package's header cannot be read"},
      {"a deb for this machine", PackageKind::deb, own_deb, std::nullopt},
      {"a deb for all", PackageKind::deb, all_deb, std::nullopt},
      {"an rpm for this machine", PackageKind::rpm, rpm_bytes(own_is_aarch64 ? "aarch64" : "x86_64"), std::nullopt},
      {"an rpm for none in particular", PackageKind::rpm, rpm_bytes("noarch"), std::nullopt},
  };
  const fs::path exe = root / "apps/Quorvel.AppImage";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(exe, "old version", fs::perms(0755));
    fs::remove(doubles.log / "calls");
    auto result = install(bytes(c.package), exe, c.kind);
    EXPECT_EQ(read_text(exe), "old version");
    EXPECT_EQ(entries(root / "apps"), std::vector<std::string>{"Quorvel.AppImage"});
    EXPECT_TRUE(entries(tmp).empty());
    if (c.failure) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find(*c.failure), std::string::npos) << result.error().message;
      if (c.kind == PackageKind::appimage) {
        EXPECT_TRUE(result.error().message.starts_with(refused)) << result.error().message;
      }
      EXPECT_FALSE(fs::exists(doubles.log / "calls")) << "handed to the package manager";
    } else {
      ASSERT_TRUE(result) << result.error().message;
      ASSERT_EQ(doubles.calls().size(), 1u);
      EXPECT_EQ(doubles.calls()[0][0], "pkexec");
    }
  }
}

// The doubles (fixtures/install): pkexec, zenity, kdialog, dpkg and rpm record
// what they get and answer as told; sudo keeps sudo's own rules for the
// password and runs its command (the dpkg or rpm double) with what is left of
// its standard input. Under a file-creation mask of 000 the package must still
// be the owner's alone, and the package manager must never read the password.
TEST_F(InstallTest, PrivilegedInstallationChain) {
  const std::string deb = build_deb(root, "quorvel-chain", "all");
  ASSERT_FALSE(deb.empty());
  const std::string zenity_args = "zenity|--password|--title=Authentication Required|"
                                  "--text=Enter your password to install the update:";
  const std::string kdialog_args = "kdialog|--password|Enter your password to install the update:";
  const std::string pkexec_dpkg = "pkexec|dpkg|-i|--|{pkg}", dpkg = "dpkg|-i|--|{pkg}";
  // One sudo reads the password and runs the package manager with an empty
  // standard input.
  const std::string sudo_s = "sudo|-S|--|/bin/sh|-c|exec \"$0\" \"$@\" </dev/null|dpkg|-i|--|{pkg}",
                    sudo = "sudo|--|dpkg|-i|--|{pkg}";
  struct Case {
    std::string name;
    PackageKind kind;
    std::set<std::string> tools;
    std::map<std::string, std::string> answers;
    std::vector<std::string> calls;  // fields joined by '|', the package path as {pkg}
    std::optional<std::string> passwords;  // what sudo read as passwords
    std::optional<std::string> failure;
    std::string tmpdir = "tmp";  // relative to the test's root, which is then the working directory
  };
  const std::set<std::string> all = {"pkexec", "zenity", "kdialog", "sudo", "dpkg", "rpm"};
  const std::vector<Case> cases = {
      {"pkexec installs", PackageKind::deb, all, {}, {pkexec_dpkg}, {}, {}},
      {"rpm through pkexec", PackageKind::rpm, all, {}, {"pkexec|rpm|-U|--|{pkg}"}, {}, {}},
      {"pkexec cancelled, zenity gives the password",
       PackageKind::deb,
       all,
       {{"pkexec_STATUS", "126"}, {"zenity_STDOUT", " \tpassword \n"}},
       {pkexec_dpkg, zenity_args, sudo_s, dpkg},
       "password\n",
       {}},
      {"no pkexec, zenity cancelled, kdialog gives an ill-formed password",
       PackageKind::deb,
       {"zenity", "kdialog", "sudo", "dpkg"},
       {{"zenity_STATUS", "1"}, {"kdialog_STDOUT", "s\xffp\xe2\x82\n"}, {"sudo_PASSWORD", "s\xEF\xBF\xBDp\xEF\xBF\xBD"}},
       {zenity_args, kdialog_args, sudo_s, dpkg},
       "s\xEF\xBF\xBDp\xEF\xBF\xBD\n",
       {}},
      {"only the first line of the dialog's answer is the password",
       PackageKind::deb,
       all,
       {{"pkexec_STATUS", "1"}, {"zenity_STDOUT", "password\nmore\n"}},
       {pkexec_dpkg, zenity_args, sudo_s, dpkg},
       "password\n",
       {}},
      {"sudo needs no password: nobody reads the one asked for",
       PackageKind::deb,
       all,
       {{"pkexec_STATUS", "1"}, {"zenity_STDOUT", "password"}, {"sudo_NOPASSWD", "1"}},
       {pkexec_dpkg, zenity_args, sudo_s, dpkg},
       std::nullopt,
       {}},
      {"a wrong password, then plain sudo asks on its terminal",
       PackageKind::deb,
       all,
       {{"pkexec_STATUS", "1"}, {"zenity_STDOUT", "wrong"}, {"sudo_TERMINAL", "password"}},
       {pkexec_dpkg, zenity_args, sudo_s, sudo, dpkg},
       "wrong\n",
       {}},
      {"no dialog tool: plain sudo",
       PackageKind::deb,
       {"pkexec", "sudo", "dpkg"},
       {{"pkexec_STATUS", "1"}, {"sudo_TERMINAL", "password"}},
       {pkexec_dpkg, sudo, dpkg},
       {},
       {}},
      {"the last sudo fails",
       PackageKind::deb,
       {"pkexec", "sudo", "dpkg"},
       {{"pkexec_STATUS", "1"}},
       {pkexec_dpkg, sudo},
       {},
       "Failed to install package"},
      {"no sudo at all", PackageKind::deb, {"pkexec"}, {{"pkexec_STATUS", "1"}}, {pkexec_dpkg}, {}, "cannot start sudo"},
      {"a TMPDIR that reads as an option", PackageKind::deb, all, {}, {pkexec_dpkg}, {}, {}, "-tmp"},
  };
  const fs::path cwd = fs::current_path();
  const mode_t mask = ::umask(0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> tools;
    for (const auto& t : c.tools) tools[t] = t == "sudo" ? "sudo" : "double";
    EnvScope case_env;
    Doubles doubles(case_env, root / ("doubles" + std::to_string(i)), tools, c.answers);
    fs::create_directories(root / c.tmpdir);
    fs::current_path(root);
    case_env.set("TMPDIR", c.tmpdir);
    const std::string package = c.kind == PackageKind::deb ? deb : rpm_bytes();
    const std::string file_name = c.kind == PackageKind::deb ? "package.deb" : "package.rpm";

    auto result = install(bytes(package), root / "apps/Quorvel.AppImage", c.kind);
    fs::current_path(cwd);
    if (c.failure) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find(*c.failure), std::string::npos) << result.error().message;
    } else {
      ASSERT_TRUE(result) << result.error().message;
    }

    std::vector<std::string> calls;
    std::optional<fs::path> package_path;
    for (auto call : doubles.calls()) {
      if (call.back().ends_with("/" + file_name)) {
        if (!package_path) package_path = call.back();
        EXPECT_EQ(call.back(), package_path->string());
        call.back() = "{pkg}";
      }
      std::string joined;
      for (const auto& field : call) joined += (joined.empty() ? "" : "|") + field;
      calls.push_back(joined);
    }
    EXPECT_EQ(calls, c.calls);
    ASSERT_TRUE(package_path);
    // An absolute path in a scratch directory under TMPDIR, which is gone
    // afterwards; owner-only whatever the mask.
    EXPECT_TRUE(package_path->is_absolute());
    EXPECT_EQ(package_path->parent_path().parent_path(), root / c.tmpdir);
    EXPECT_EQ(package_path->parent_path().filename().string().size(),
              std::string(c.kind == PackageKind::deb ? "quorvel-deb-" : "quorvel-rpm-").size() + 6);
    EXPECT_TRUE(entries(root / c.tmpdir).empty());
    EXPECT_EQ(read_text(doubles.log / "modes"), "600 700\n");
    // Every tool saw the complete package, and the package manager no input.
    for (const auto& key : {"pkexec", "dpkg", "rpm"}) {
      const fs::path copy = doubles.log / (std::string(key) + ".package");
      if (fs::exists(copy)) {
        EXPECT_EQ(read_text(copy), package) << key;
      }
    }
    for (const auto& reader : {"zenity", "kdialog", "dpkg", "rpm"}) {
      const fs::path input = doubles.log / (std::string(reader) + ".stdin");
      if (fs::exists(input)) {
        EXPECT_EQ(read_text(input), "") << reader;
      }
    }
    if (c.passwords) {
      EXPECT_EQ(read_text(doubles.log / "sudo.passwords"), *c.passwords);
    } else {
      EXPECT_FALSE(fs::exists(doubles.log / "sudo.passwords"));
    }
  }
  ::umask(mask);
}

// TMPDIR, the cache and the program's folder are all missing, so no candidate is left. The failure
// must come before pkexec is started, since there is no package file to give it.
TEST_F(InstallTest, NoScratchDirectoryForTheDebFails) {
  Doubles doubles(env, root / "doubles", {{"pkexec", "double"}}, {});
  env.set("TMPDIR", (root / "missing-tmp").string());
  env.set("XDG_CACHE_HOME", (root / "missing-cache").string());
  const std::string deb = std::string("!<arch>\ndebian-binary", 21) + " rest";
  auto result = install(bytes(deb), root / "missing-apps/Quorvel.AppImage", PackageKind::deb);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "failed to create temporary directory");
  EXPECT_FALSE(fs::exists(doubles.log / "calls"));
}

// A real package through the real dpkg, with a pkexec that simply runs it.
TEST_F(InstallTest, RealDebInstalledByDpkg) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package with dpkg needs root";
  // Tested by absolute path, so the answer does not depend on PATH.
  if (!fs::exists("/usr/bin/dpkg") || !fs::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "dpkg is not installed";
  const std::string name = "quorvel-test-pkg";
  const fs::path tree = root / "deb-tree";
  // "Architecture: all" lets the package install on a machine of any type.
  write_text(tree / "DEBIAN/control", "Package: " + name +
                                          "\nVersion: 1.0.0\nArchitecture: all\nMaintainer: Quorvel developers "
                                          "<dev@quorvel.invalid>\nDescription: test package of the updater\n");
  write_text(tree / "usr/share" / name / "marker.txt", "installed by the updater test\n");
  // --root-owner-group records the files as owned by root whatever their owner in the tree. This
  // runs before Doubles narrows PATH, while the real tools can still be found.
  ASSERT_EQ(shell("dpkg-deb --root-owner-group --build " + tree.string() + " " + (root / "test.deb").string() +
                  " >/dev/null"),
            0);
  // Removes what an interrupted earlier run may have left, so that the marker file can only come
  // from this one. The status is ignored because normally there is nothing to purge.
  shell("dpkg --purge " + name + " >/dev/null 2>&1");

  Doubles doubles(env, root / "doubles", {{"pkexec", "pkexec-run"}}, {});
  env.set("PATH", (root / "doubles/bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
  auto result = install(bytes(read_text(root / "test.deb")), root / "apps/Quorvel.AppImage", PackageKind::deb);
  // EXPECT and not ASSERT, so that a failed installation still gets to the purge below.
  EXPECT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_text(fs::path("/usr/share") / name / "marker.txt"), "installed by the updater test\n");
  // The single quotes keep the shell from expanding ${Status}, which is a field for dpkg-query.
  // grep -x wants the whole line to match, so a package that is only half configured fails.
  EXPECT_EQ(shell("dpkg-query -W -f='${Status}' " + name + " | grep -qx 'install ok installed'"), 0);
  EXPECT_TRUE(entries(tmp).empty());

  // Serves as a check and as cleanup: the package was installed on the real system, beyond the
  // reach of TearDown.
  EXPECT_EQ(shell("dpkg --purge " + name + " >/dev/null"), 0);
  EXPECT_FALSE(fs::exists(fs::path("/usr/share") / name));
}

// The real sudo, set to ask for the password for every command
// (timestamp_timeout=0, in a sudoers.d file), and the real dpkg: the password
// from the dialog installs the package, and dpkg reads none of it. In a
// private mount namespace whose /etc/passwd, /etc/group, /etc/shadow and
// /etc/sudoers.d are the test's own, with a user of its own, so that this
// machine's users and sudoers stay as they are; the package goes into this
// machine's dpkg database and is purged at the end.
TEST_F(InstallTest, AnAlwaysAskingSudoInstallsWithTheRealSudoAndDpkg) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const char* tool : {"/usr/bin/sudo", "/usr/bin/dpkg", "/usr/bin/dpkg-deb", "/usr/bin/openssl"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string name = "quorvel-test-sudo", user = "quorvel-sudo-test", password = "correct horse";
  constexpr uid_t uid = 64990;
  const std::string deb = build_deb(root, name, "all");
  ASSERT_FALSE(deb.empty());
  shell("dpkg --purge " + name + " >/dev/null 2>&1");

  std::string hash;
  {
    FILE* out = ::popen(("openssl passwd -6 -salt quorveltest '" + password + "'").c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[256] = {};
    if (std::fgets(line, sizeof line, out)) hash = line;
    ::pclose(out);
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    ASSERT_FALSE(hash.empty());
  }
  const fs::path etc = root / "etc";
  write_text(etc / "passwd", read_text("/etc/passwd") + user + ":x:" + std::to_string(uid) + ":" +
                                 std::to_string(uid) + "::/nonexistent:/usr/sbin/nologin\n");
  write_text(etc / "group", read_text("/etc/group") + user + ":x:" + std::to_string(uid) + ":\n");
  write_text(etc / "shadow", read_text("/etc/shadow") + user + ":" + hash + ":19000:0:99999:7:::\n", fs::perms(0640));
  write_text(etc / "sudoers.d/quorvel-test",
             "Defaults timestamp_timeout=0\nDefaults lecture=never\n" + user + " ALL=(ALL:ALL) ALL\n",
             fs::perms(0440));

  // The user's own folders, and what they must reach.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  for (const auto& dir : {tmp, cache}) ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
  Doubles doubles(env, root / "doubles", {{"pkexec", "double"}, {"zenity", "double"}},
                  {{"pkexec_STATUS", "1"}, {"zenity_STDOUT", password + "\n"}});
  ASSERT_EQ(::chown(doubles.log.c_str(), uid, uid), 0);
  env.set("PATH", (root / "doubles/bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
  env.set("HOME", root.string());
  env.set("USER", user);
  env.set("LOGNAME", user);

  EXPECT_EXIT(
      {
        auto bind = [](const fs::path& from, const char* to) {
          return ::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0;
        };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !bind(etc / "passwd", "/etc/passwd") || !bind(etc / "group", "/etc/group") ||
            !bind(etc / "shadow", "/etc/shadow") || !bind(etc / "sudoers.d", "/etc/sudoers.d")) {
          std::fprintf(stderr, "%s\n", quorvel::os_error("cannot make the private root", errno).message.c_str());
          std::_Exit(2);
        }
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
          std::fprintf(stderr, "%s\n", quorvel::os_error("cannot become the test user", errno).message.c_str());
          std::_Exit(2);
        }
        auto result = install(bytes(deb), root / "apps/Quorvel.AppImage", PackageKind::deb);
        if (!result) std::fprintf(stderr, "%s\n", result.error().message.c_str());
        std::_Exit(result ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_text(fs::path("/usr/share") / name / "marker.txt"), "installed by the updater test\n");
  EXPECT_EQ(shell("dpkg-query -W -f='${Status}' " + name + " | grep -qx 'install ok installed'"), 0);
  EXPECT_TRUE(entries(tmp).empty());
  EXPECT_FALSE(fs::exists(doubles.log / "dpkg.stdin"));  // the real dpkg, not the double
  std::vector<std::string> called;
  for (const auto& call : doubles.calls()) called.push_back(call[0]);
  EXPECT_EQ(called, (std::vector<std::string>{"pkexec", "zenity"}));  // then the real sudo
  EXPECT_EQ(::getpwnam(user.c_str()), nullptr) << "the test user outlived the private root";
  EXPECT_EQ(shell("dpkg --purge " + name + " >/dev/null"), 0);
  EXPECT_FALSE(fs::exists(fs::path("/usr/share") / name));
}

}  // namespace
