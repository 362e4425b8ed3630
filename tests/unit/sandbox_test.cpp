// The write restriction of the update client's network part, on the real
// kernel. A restriction cannot be undone, so each test restricts a forked
// child, which reports what it found through a pipe.

#include "update/sandbox.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <iterator>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "loopback_https.hpp"
#include "update/http.hpp"
#include "url/url.hpp"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

constexpr std::string_view no_landlock = "the kernel has no Landlock, or it is disabled: nothing to restrict";

// What the restricted child found wrong, one line each.
struct Probe {
  // Set by run_restricted once the restriction holds, so that a body can skip what an older ABI
  // does not cover. It stays 0 in a child started by run_in_child directly.
  int abi = 0;
  // Leaves the child as exit status 77, not through the pipe, which carries the failure text
  // alone.
  bool unavailable = false;
  std::string failures;

  // Failures are gathered as text because a gtest assertion in the forked child would be recorded
  // in the child's memory and lost there. A failed check does not end the body, so one run can
  // report several lines.
  void expect(bool ok, std::string_view what) {
    if (!ok) failures += std::string(what) + "\n";
  }
  // RC is what a call returned (-1 and errno on failure, as system calls do).
  void expect_works(long rc, std::string_view what) {
    if (rc < 0) failures += std::string(what) + " failed: " + os_error("", errno).message + "\n";
  }
  // errno is read before anything else, since building the strings below could change it.
  void expect_denied(long rc, std::string_view what) {
    const int err = errno;
    // Failing is not enough: ENOENT or EEXIST would mean the call stopped for a reason of its own
    // and says nothing about the restriction. Only EACCES counts as a denial.
    if (rc >= 0) failures += std::string(what) + " was allowed\n";
    else if (err != EACCES) failures += std::string(what) + " failed with " + os_error("", err).message + ", not EACCES\n";
  }
};

// The parent's view of a Probe. An empty failures text means that every check passed and the child
// ended normally.
struct Outcome {
  bool unavailable = false;
  std::string failures;
};

// Forks; the child runs BODY and reports what its probe found.
Outcome run_in_child(const std::function<void(Probe&)>& body) {
  auto pipe = base::make_pipe();
  // Errors of the helper itself go into failures too, so the caller's comparison with "" fails the
  // test and shows the cause.
  if (!pipe) return {false, "pipe: " + pipe.error().message};
  const pid_t pid = fork();
  if (pid < 0) return {false, std::string("fork: ") + os_error("", errno).message};
  if (pid == 0) {
    // The child only writes. With its copy of the read end closed, a write fails once the parent
    // is gone, instead of filling a pipe that nobody empties.
    pipe->read.reset();
    Probe probe;
    body(probe);
    std::string_view rest = probe.failures;
    // write may take only part of the text, so the loop drops what went out and sends the rest.
    while (!rest.empty()) {
      const ssize_t wrote = write(pipe->write.get(), rest.data(), rest.size());
      if (wrote <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // _exit skips the exit handlers, the stdio flush and the destructors of objects that belong to
    // the test in the parent, all of which the child inherited as copies. 77 stands for "no
    // Landlock"; a plain return would carry on with the test run in the child.
    _exit(probe.unavailable ? 77 : 0);
  }
  // The parent must close its own write end before reading: read gives 0 only when no write end is
  // left open, so the loop below would otherwise never finish.
  pipe->write.reset();
  Outcome outcome;
  char buffer[4096];
  // Reads to the end of the pipe before waiting for the child. In the other order, a child with
  // more text than the pipe holds would block in write while the parent blocks in waitpid.
  for (ssize_t got; (got = read(pipe->read.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    outcome.failures.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  // A signal can interrupt the wait; the child is then still to be reaped, so the call is
  // repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A crash or any exit status but 0 and 77 becomes a failure line, so a child that dies before
  // reporting cannot pass for one that found nothing.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) outcome.unavailable = true;
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    outcome.failures += "the child ended abnormally (status " + std::to_string(status) + ")\n";
  return outcome;
}

// The child restricts itself with RESTRICT, then runs BODY.
Outcome run_restricted(const std::function<Result<WriteRestriction>()>& restrict,
                       const std::function<void(Probe&)>& body) {
  // RESTRICT is called after the fork, in the child. The test process stays unrestricted and can
  // still clean up and run the next test.
  return run_in_child([&](Probe& probe) {
    auto restricted = restrict();
    if (!restricted) return probe.expect(false, "the restriction failed: " + restricted.error().message);
    // Without Landlock the body is not run, as its denials could not happen; the caller sees
    // unavailable and skips the test.
    if (!restricted->applied()) {
      probe.unavailable = true;
      return;
    }
    probe.abi = restricted->abi;
    body(probe);
  });
}

// Returns the descriptor number, already closed, only as a sign of success. O_EXCL makes an
// existing name fail with EEXIST, so each call needs a name not used before. close runs only after
// a successful open, which leaves the errno of a failed one for the probe.
long make_file(const fs::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  return fd;
}

long open_and_close(const fs::path& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

long bind_socket(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the address was zeroed above, so the path
  // always ends in a null byte.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int rc = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // close may overwrite errno, and expect_denied needs the one from bind, so it is kept across the
  // call.
  const int err = errno;
  close(fd);
  errno = err;
  return rc;
}

// The user's cache folder, where scratch folders may also go.
fs::path cache_folder() {
  // A relative or empty XDG_CACHE_HOME is ignored and HOME decides. With HOME unset too, the
  // result is "/.cache".
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && fs::path(cache).is_absolute()) return cache;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".cache";
}

// Every kind of write into OUTSIDE, which holds the file "existing" and the
// folder "folder"; INSIDE is a folder of the child's that may be written or
// not.
void expect_no_write(Probe& probe, const fs::path& outside, const fs::path& inside) {
  const fs::path existing = outside / "existing";
  probe.expect_denied(make_file(outside / "new"), "creating a file");
  probe.expect_denied(open_and_close(existing, O_WRONLY), "opening an existing file for writing");
  probe.expect_denied(open_and_close(existing, O_RDWR), "opening an existing file for reading and writing");
  probe.expect_denied(open_and_close(existing, O_WRONLY | O_APPEND), "opening an existing file for appending");
  // Opening for writing is enough to be denied here, so this holds on every ABI; only truncation
  // without write access depends on ABI 3.
  probe.expect_denied(open_and_close(existing, O_WRONLY | O_TRUNC), "opening an existing file truncated");
  // Truncating is its own right from ABI 3 on; before, a file open for
  // reading could be cut by truncate(2).
  if (probe.abi >= 3) {
    probe.expect_denied(truncate(existing.c_str(), 0), "truncating an existing file");
    probe.expect_denied(open_and_close(existing, O_RDONLY | O_TRUNC), "opening an existing file for reading, truncated");
  }
  probe.expect_denied(rename(existing.c_str(), (outside / "renamed").c_str()), "renaming a file");
  probe.expect_denied(mkdir((outside / "made").c_str(), 0700), "making a folder");
  // The folder is empty, so nothing but the restriction can stop its removal; with content,
  // ENOTEMPTY could come instead of EACCES.
  probe.expect_denied(rmdir((outside / "folder").c_str()), "removing a folder");
  probe.expect_denied(symlink("existing", (outside / "symlink").c_str()), "making a symbolic link");
  probe.expect_denied(link(existing.c_str(), (outside / "hardlink").c_str()), "making a hard link");
  probe.expect_denied(mkfifo((outside / "fifo").c_str(), 0600), "making a named pipe");
  probe.expect_denied(bind_socket(outside / "socket"), "binding a socket to a path");
  probe.expect_denied(unlink(existing.c_str()), "removing a file");
  // An empty INSIDE means the child has no writable folder, so there is no file it could first
  // create and then try to move out.
  if (!inside.empty()) {
    const fs::path leaving = inside / "leaving";
    write_file(leaving, "from inside");
    probe.expect_denied(rename(leaving.c_str(), (outside / "left").c_str()), "moving a file out of the folder");
    probe.expect_denied(link(leaving.c_str(), (outside / "linked-out").c_str()), "hard-linking a file out of the folder");
  }
  // Reading is not restricted, so the child can check for itself that the content is untouched,
  // whatever the calls returned.
  probe.expect(read_file(existing) == "outside", "the existing file changed");
  // symlink_status looks at the name itself and does not follow it, so a link counts as made even
  // if its target is missing. "left" and "linked-out" are looked for in any case; they are simply
  // absent when INSIDE was empty.
  for (const char* name : {"new", "renamed", "made", "symlink", "hardlink", "fifo", "socket", "left", "linked-out"})
    probe.expect(!fs::exists(fs::symlink_status(outside / name)), std::string(name) + " was made outside");
}

// Must run in the test process, before the child restricts itself; expect_no_write relies on
// exactly these names and this content.
void fill_outside(const fs::path& outside) {
  write_file(outside / "existing", "outside");
  fs::create_directory(outside / "folder");
}

TEST(Sandbox, WritesWorkInsideTheFolder) {
  ScratchDir folder;
  const auto outcome = run_restricted([&] { return restrict_writes_to(folder.path()); }, [&](Probe& probe) {
    const fs::path file = folder / "package";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    probe.expect_works(fd, "creating a file");
    if (fd >= 0) {
      probe.expect_works(write(fd, "bytes", 5), "writing");
      // Works on a descriptor opened under the restriction: "bytes" is cut to its first 3 bytes,
      // the "byt" expected below. The call by path further down covers truncation by name.
      probe.expect_works(ftruncate(fd, 3), "truncating the open file");
      close(fd);
    }
    probe.expect(read_file(file) == "byt", "the file does not hold what was written");
    probe.expect_works(truncate(file.c_str(), 1), "truncating by name");
    probe.expect_works(mkdir((folder / "sub").c_str(), 0700), "making a folder");
    probe.expect_works(rename(file.c_str(), (folder / "renamed").c_str()), "renaming in the same folder");
    // Moving between folders needs the REFER right, which ABI 1 lacks.
    if (probe.abi >= 2)
      probe.expect_works(rename((folder / "renamed").c_str(), (folder / "sub/moved").c_str()),
                         "moving into a folder beneath");
    else
      probe.expect_works(rename((folder / "renamed").c_str(), (folder / "sub-moved").c_str()), "renaming again");
    probe.expect_works(symlink("target", (folder / "link").c_str()), "making a symbolic link");
    probe.expect_works(mkfifo((folder / "fifo").c_str(), 0600), "making a named pipe");
    probe.expect_works(unlink((folder / "link").c_str()), "removing a link");
    probe.expect_works(unlink((folder / "fifo").c_str()), "removing a named pipe");
    std::error_code ec;
    // From ABI 2 on, "sub" holds the file moved there, so this removes a file and then its folder;
    // with ABI 1 the folder is empty. The error code form keeps an exception from leaving the
    // child's body.
    fs::remove_all(folder / "sub", ec);
    probe.expect(!ec && !fs::exists(folder / "sub"), "removing a folder with a file in it failed");
  });
  if (outcome.unavailable) GTEST_SKIP() << no_landlock;
  EXPECT_EQ(outcome.failures, "");
}

TEST(Sandbox, EveryWriteOutsideTheFolderIsDenied) {
  ScratchDir folder, sibling;
  fill_outside(sibling.path());
  const fs::path cache = cache_folder();
  // The cache folder has to exist beforehand, or creating a file in it would fail with ENOENT
  // rather than EACCES.
  fs::create_directories(cache);
  // The names are built before the fork, so the child's attempts and the parent's cleanup use the
  // same process id and the same paths.
  const fs::path in_tmp = fs::temp_directory_path() / ("quorvel-sandbox-" + std::to_string(getpid()));
  const fs::path in_cache = cache / ("quorvel-sandbox-" + std::to_string(getpid()));
  const auto outcome = run_restricted([&] { return restrict_writes_to(folder.path()); }, [&](Probe& probe) {
    expect_no_write(probe, sibling.path(), folder.path());
    // The folders a scratch folder goes into, themselves.
    probe.expect_denied(make_file(in_tmp), "creating a file in the temporary folder");
    probe.expect_denied(make_file(in_cache), "creating a file in the cache folder");
    probe.expect_denied(mkdir((in_tmp.string() + "-folder").c_str(), 0700), "making a folder in the temporary folder");
  });
  std::error_code ec;
  // Runs before the skip and the check, so that files a failed restriction let through are removed
  // in every case. Names that do not exist are no error for remove_all.
  for (const auto& made : {in_tmp, in_cache, fs::path(in_tmp.string() + "-folder")}) fs::remove_all(made, ec);
  if (outcome.unavailable) GTEST_SKIP() << no_landlock;
  EXPECT_EQ(outcome.failures, "");
}

TEST(Sandbox, ReadingAndRunningWorkEverywhere) {
  ScratchDir folder, sibling;
  fill_outside(sibling.path());
  const auto outcome = run_restricted([&] { return restrict_writes_to(folder.path()); }, [&](Probe& probe) {
    probe.expect(read_file(sibling / "existing") == "outside", "reading a file outside");
    std::error_code ec;
    // With an error code, a failed directory_iterator equals the end iterator. Being unequal to it
    // thus proves that the folder could be opened and has an entry, which fill_outside made sure
    // of.
    probe.expect(fs::is_directory(sibling / "folder", ec) && fs::directory_iterator(sibling.path(), ec) != fs::directory_iterator(),
                 "listing a folder outside");
    // One readable, non-empty file is enough, since a system may lack either of them.
    probe.expect(!read_file("/etc/passwd").empty() || !read_file("/etc/hostname").empty(), "reading in /etc");
    // A status of 7 can only come from the script itself, whereas 0 or the shell's own error codes
    // could arise in other ways.
    auto shell = base::spawn({.argv = {"sh", "-c", "exit 7"}});
    probe.expect(shell && shell->wait() == 7, "running a program");
  });
  if (outcome.unavailable) GTEST_SKIP() << no_landlock;
  EXPECT_EQ(outcome.failures, "");
}

// Whatever the restricted process starts is held to the same rule; this is
// why the installation, whose privileged child must write everywhere, runs
// in another process.
TEST(Sandbox, ProgramsItStartsAreRestrictedToo) {
  ScratchDir folder, sibling;
  const auto outcome = run_restricted([&] { return restrict_writes_to(folder.path()); }, [&](Probe& probe) {
    const auto shell = [](const fs::path& target) {
      // Its complaint is not wanted, and /dev/null cannot be opened for
      // writing any more: standard error is closed first.
      auto child = base::spawn({.argv = {"sh", "-c", "echo x 2>&- > \"$0\"", target.string()}});
      // -1 stands for a program that did not start or could not be waited for. It would satisfy
      // the "did not succeed" check outside, so the write inside, which must give 0, also shows
      // that the shell does run.
      return child ? child->wait().value_or(-1) : -1;
    };
    probe.expect(shell(folder / "inside") == 0 && read_file(folder / "inside") == "x\n",
                 "a started program could not write inside the folder");
    probe.expect(shell(sibling / "outside") != 0, "a started program's write outside did not fail");
    probe.expect(!fs::exists(sibling / "outside"), "a started program wrote outside the folder");
  });
  if (outcome.unavailable) GTEST_SKIP() << no_landlock;
  EXPECT_EQ(outcome.failures, "");
}

// The check keeps nothing: not even the folder it might have had is
// writable.
TEST(Sandbox, TheCheckMayWriteNowhere) {
  ScratchDir scratch, sibling;
  fill_outside(scratch.path());
  fill_outside(sibling.path());
  const fs::path in_tmp = fs::temp_directory_path() / ("quorvel-sandbox-check-" + std::to_string(getpid()));
  // forbid_writes takes no folder, so both scratch folders are outside for it and get the same
  // checks.
  const auto outcome = run_restricted([] { return forbid_writes(); }, [&](Probe& probe) {
    expect_no_write(probe, scratch.path(), {});
    expect_no_write(probe, sibling.path(), {});
    probe.expect_denied(make_file(in_tmp), "creating a file in the temporary folder");
    probe.expect(read_file(scratch / "existing") == "outside", "reading");
  });
  std::error_code ec;
  fs::remove(in_tmp, ec);
  if (outcome.unavailable) GTEST_SKIP() << no_landlock;
  EXPECT_EQ(outcome.failures, "");
}

TEST(Sandbox, AnOpenDescriptorNamesTheFolder) {
  ScratchDir folder, sibling;
  fill_outside(sibling.path());
  // O_PATH gives a descriptor that only names the folder and cannot read or write through it. The
  // child inherits it across the fork; O_CLOEXEC acts only on exec.
  base::UniqueFd fd(open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const auto outcome = run_restricted([&] { return restrict_writes_to(fd.get()); }, [&](Probe& probe) {
    probe.expect_works(make_file(folder / "package"), "creating a file inside");
    expect_no_write(probe, sibling.path(), folder.path());
  });
  if (outcome.unavailable) GTEST_SKIP() << no_landlock;
  EXPECT_EQ(outcome.failures, "");
}

// The part restricted is the part that talks to the update server.
TEST(Sandbox, HttpsStillWorks) {
  ScratchDir served, folder;
  write_file(served / "manifest.json", R"({"version":"9.9.9"})");
  testing::EnvScope env;
  testing::isolate(env);
  // Set up before any fork, so the server is outside the restriction and one instance serves both
  // cases; the restricted child is only its client.
  testing::LoopbackHttps server(served.path());
  const auto fetch = [&](Probe& probe, const fs::path* keep_in) {
    std::string body;
    RequestOptions options;
    options.certificates = server.trusted();
    auto target = url::parse(server.url("/files/manifest.json"));
    if (!target) return probe.expect(false, "the test URL does not parse");
    // The body may arrive in several pieces, so on_body appends, and it returns success to let the
    // transfer go on.
    auto head = get(*target, options, {.on_head = {}, .on_body = [&](std::span<const std::uint8_t> bytes) -> Result<void> {
                      body.append(bytes.begin(), bytes.end());
                      return {};
                    }});
    probe.expect(head.has_value() && head->status == 200, "the request failed: " + (head ? std::to_string(head->status) : head.error().message));
    probe.expect(body == R"({"version":"9.9.9"})", "the body differs: " + body);
    // Null for the case that may write nowhere: there the body is only compared in memory, as
    // keeping it would be denied.
    if (keep_in) {
      write_file(*keep_in / "manifest.json", body);
      probe.expect(read_file(*keep_in / "manifest.json") == body, "what arrived could not be kept in the folder");
    }
  };
  // The cases store a pointer to this path, so it has to outlive the loop over them.
  const fs::path kept = folder.path();
  struct Case {
    const char* name;
    std::function<Result<WriteRestriction>()> restrict;
    const fs::path* keep_in;
  } cases[] = {
      {"beneath a folder", [&] { return restrict_writes_to(folder.path()); }, &kept},
      {"writing nowhere", [] { return forbid_writes(); }, nullptr},
  };
  for (const auto& c : cases) {
    const auto outcome = run_restricted(c.restrict, [&](Probe& probe) { fetch(probe, c.keep_in); });
    if (outcome.unavailable) GTEST_SKIP() << no_landlock;
    EXPECT_EQ(outcome.failures, "") << c.name;
  }
}

// Uses run_in_child directly, because run_restricted would count the refusal expected here as a
// failure.
TEST(Sandbox, RefusedWithAClearError) {
  ScratchDir scratch;
  write_file(scratch / "file", "x");
  struct Case {
    const char* name;
    std::function<Result<WriteRestriction>()> restrict;
    std::string message;
  } cases[] = {
      {"a folder that does not exist", [&] { return restrict_writes_to(scratch / "missing"); }, os_error("", ENOENT).message},
      {"a file, not a folder", [&] { return restrict_writes_to(scratch / "file"); }, os_error("", ENOTDIR).message},
      {"a second thread running", [] {
         // The thread is started in the child, since fork copies only the calling thread. Landlock
         // by default restricts the thread that asks, so one already running would keep its
         // rights. pause holds the thread there during the call; detach is needed because
         // destroying a joinable std::thread terminates the program, and _exit ends the thread
         // later.
         std::thread waiting([] { pause(); });
         auto restricted = forbid_writes();
         waiting.detach();
         return restricted;
       }, "threads"},
  };
  for (const auto& c : cases) {
    const auto outcome = run_in_child([&](Probe& probe) {
      auto restricted = c.restrict();
      // With a success value there is no error to look at, so the probe reports the ABI and stops
      // here.
      if (restricted) return probe.expect(false, "restricted with ABI " + std::to_string(restricted->abi));
      probe.expect(restricted.error().message.find(c.message) != std::string::npos,
                    "the message does not say \"" + std::string(c.message) + "\": " + restricted.error().message);
      // Refused, and so unrestricted: a write anywhere still works.
      probe.expect_works(make_file(scratch / ("after-" + std::to_string(getpid()))), "a write after the refusal");
    });
    EXPECT_EQ(outcome.failures, "") << c.name;
  }
}

// A kernel without Landlock, or with it disabled, as a seccomp filter makes
// it look: the first Landlock call fails with ERR.
bool hide_landlock(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
  // process. The kernel copies the program during the call, so the local array may go out of scope
  // afterwards.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(Sandbox, WithoutLandlockItRunsUnrestrictedAndOtherFailuresAreErrors) {
  ScratchDir folder, sibling;
  struct Case {
    const char* name;
    int err;
    bool unrestricted;  // else an error
  } cases[] = {
      {"no Landlock in the kernel", ENOSYS, true},
      {"Landlock disabled", EOPNOTSUPP, true},
      {"Landlock refused", EPERM, false},
  };
  for (const auto& c : cases) {
    const auto outcome = run_in_child([&](Probe& probe) {
      if (!hide_landlock(c.err)) return probe.expect(false, "the seccomp filter could not be set");
      // Both entry points can be tried in one child because neither restricts it: each either
      // reports itself as not applied or fails.
      for (const auto& restricted : {restrict_writes_to(folder.path()), forbid_writes()}) {
        if (c.unrestricted) {
          probe.expect(restricted.has_value() && !restricted->applied(),
                       "not reported as unrestricted: " + (restricted ? std::to_string(restricted->abi) : restricted.error().message));
        } else {
          probe.expect(!restricted && restricted.error().message.find(os_error("", c.err).message) != std::string::npos,
                       "not an error naming the cause: " + (restricted ? std::to_string(restricted->abi) : restricted.error().message));
        }
      }
      // Expected in all three cases: after an error as well, the process has been left
      // unrestricted.
      probe.expect_works(make_file(sibling / "outside"), "a write outside the folder");
    });
    EXPECT_EQ(outcome.failures, "") << c.name;
    std::error_code ec;
    // The next case creates the same name with O_EXCL and would fail with EEXIST if the file were
    // still there.
    fs::remove(sibling / "outside", ec);
  }
}

}  // namespace
}  // namespace quorvel::update
