// The foundation every module is built on: errors and their propagation,
// descriptors, child processes, UTF-8, the environment and the start-time
// snapshot. Child processes are real ones.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/start.hpp"
#include "base/utf8.hpp"
#include "loopback_https.hpp"

namespace quorvel {
namespace {

using testing::EnvScope;

// --- errors ------------------------------------------------------------------

Result<int> half(int n) {
  // Compared with 0 and not with 1, because the remainder of a negative odd number is -1 in C++.
  if (n % 2 != 0) return fail("odd: " + std::to_string(n));
  return n / 2;
}

// TRY yields the value or returns the error from the enclosing function. quarter(12) goes 12, 6,
// 3; quarter(6) gets 3 from the inner call and the outer half(3) fails.
Result<int> quarter(int n) { return half(TRY(half(n))); }

// Uses TRY inside the arguments of another TRY, which must work as nested expressions: 40 becomes
// 20, 10, 5, while 20 becomes 10, 5 and fails at the third halving.
Result<int> eighth(int n) { return TRY(half(TRY(half(TRY(half(n)))))); }

Result<void> must_be_even(int n) {
  // Here TRY stands as a statement: the value is dropped, and an error of a Result<int> leaves
  // through a Result<void>.
  TRY(half(n));
  return {};
}

TEST(Try, GivesTheValueOrReturnsTheError) {
  EXPECT_EQ(quarter(12).value(), 3);
  ASSERT_FALSE(quarter(6));
  EXPECT_EQ(quarter(6).error().message, "odd: 3");
  EXPECT_EQ(eighth(40).value(), 5);
  EXPECT_EQ(eighth(20).error().message, "odd: 5");
  EXPECT_TRUE(must_be_even(4));
  EXPECT_EQ(must_be_even(5).error().message, "odd: 5");
}

TEST(Try, KeepsTheKind) {
  auto inner = []() -> Result<std::string> { return fail(ErrorKind::no_response, "request failed"); };
  // A member is called directly on the value that TRY yields, and the error crosses from a string
  // result to a size result with its kind intact.
  auto outer = [&]() -> Result<std::size_t> { return TRY(inner()).size(); };
  ASSERT_FALSE(outer());
  EXPECT_EQ(outer().error().kind, ErrorKind::no_response);
  EXPECT_EQ(outer().error().message, "request failed");
}

TEST(AbortWithDeathTest, WritesOneLineAndExitsWithTheStatus) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the tests. The anchored
  // patterns allow no output besides the one line. Without a reason the colon goes too, and the
  // status is 1 unless given.
  EXPECT_EXIT(abort_with("cannot go on", "because"), ::testing::ExitedWithCode(1), "^cannot go on: because\n$");
  EXPECT_EXIT(abort_with("broken", {}, 101), ::testing::ExitedWithCode(101), "^broken\n$");
}

TEST(OsError, WordsTheFailureAsTheSystemDoesAndKeepsItsNumber) {
  struct Case {
    Error error;
    std::string message;
    int code;
  };
  // Empty parts leave no stray punctuation: an empty path adds no space, and an empty context
  // drops the ": " as well. A number without a name still gets a text that contains it.
  const Case cases[] = {
      {os_error("cannot read /nowhere/x", ENOENT), "cannot read /nowhere/x: No such file or directory", ENOENT},
      {os_error("cannot create", std::filesystem::path("/etc/x y"), EACCES), "cannot create /etc/x y: Permission denied",
       EACCES},
      {os_error("cannot write", std::filesystem::path(), ENOSPC), "cannot write: No space left on device", ENOSPC},
      {os_error({}, EINVAL), "Invalid argument", EINVAL},
      {os_error("odd", 98765), "odd: Unknown error 98765", 98765},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_EQ(c.error.code, c.code) << c.message;
    EXPECT_EQ(c.error.kind, ErrorKind::other) << c.message;
  }
  // The number must survive being passed on by TRY, not just the message.
  auto passed_on = []() -> Result<int> { return TRY([]() -> Result<int> { return fail(os_error("inner", EIO)); }()); };
  EXPECT_EQ(passed_on().error().code, EIO);
  // Zero marks an error that came from no system call.
  EXPECT_EQ(Error{"no system call"}.code, 0);
}

// Numbers the C library has no words for are worded into a buffer: each
// thread gets its own number back.
TEST(OsError, IsWordedIndependentlyOnEveryThread) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread has a range of its own: thread 0 uses 100000 to 101999, thread 1 uses 110000
        // to 111999. No number occurs twice, so text that leaked in from another thread can never
        // look right.
        const int err = 100000 + t * 10000 + i;
        // Mismatches are only counted here, in an atomic because all threads share it; the one
        // expectation follows after the join.
        if (os_error({}, err).message != "Unknown error " + std::to_string(err)) ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --- UTF-8 -------------------------------------------------------------------

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpartOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // Literals such as "\xE2\x80" "A" are split because a hex escape takes every hex digit that
  // follows, and "A" is one. Bytes that could begin a character are replaced together; a byte that
  // can begin nothing is replaced alone, which is why a surrogate gives three replacements.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xE2\x80" "A", fffd + "A"},              // a cut-off sequence is one subpart
      {"\xE2\x80", fffd},                         // cut off by the end
      {"\xF0\x9F\x98" "x", fffd + "x"},
      {"\xF0\x80\x80", fffd + fffd + fffd},      // F0 80 can begin nothing
      {"\xC0\xAF", fffd + fffd},                  // overlong lead
      {"\xED\xA0\x80", fffd + fffd + fffd},      // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"a\xFF" "b\x80", "a" + fffd + "b" + fffd},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::lossy_utf8(c.in), c.out) << ::testing::PrintToString(c.in);
    // Well-formed text is exactly the text that lossy decoding leaves unchanged, so one table
    // checks both functions.
    EXPECT_EQ(base::is_valid_utf8(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8, PrefixesEndBetweenCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The limit counts bytes, not characters, and the result may be shorter: two "é" take 4 bytes,
  // so a limit of 3 leaves only the first one's 2.
  const Case cases[] = {
      {"plain", 10, "plain"},
      {"plain", 3, "pla"},
      {"plain", 0, ""},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},               // not half an "é"
      {"\xC3\xA9\xC3\xA9", 4, "\xC3\xA9\xC3\xA9"},
      {"a\xF0\x9F\x98\x80", 4, "a"},                     // nor three quarters of an emoji
      {"a\xE2\x80" "b", 2, "a"},                         // a cut-off sequence is one piece
      {"a\xE2\x80" "b", 3, "a\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::utf8_prefix(c.in, c.max), c.out) << ::testing::PrintToString(c.in) << " " << c.max;
}

TEST(Utf8, DecodesOneCharacterAtATime) {
  struct Case {
    std::string in;
    std::size_t at;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  // For ill-formed input the length is the number of bytes to step over, never 0, so a loop that
  // advances by it always makes progress. It covers the same bytes that lossy decoding replaces
  // once.
  const Case cases[] = {
      {"a", 0, U'a', 1, true},
      {"x\xC3\xA9", 1, U'\u00E9', 2, true},
      {"\xE2\x80\xAF", 0, U'\u202F', 3, true},
      {"\xF0\x9F\x98\x80", 0, U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", 0, U'\U0010FFFF', 4, true},
      {"\xE2\x80", 0, U'\uFFFD', 2, false},       // cut off by the end
      {"\xE2\x80" "A", 0, U'\uFFFD', 2, false},  // cut off by another character
      {"\xC0\xAF", 0, U'\uFFFD', 1, false},       // overlong lead
      {"\xED\xA0\x80", 0, U'\uFFFD', 1, false},   // a surrogate
      {"\x80", 0, U'\uFFFD', 1, false},
      {"\xF4\x90\x80\x80", 0, U'\uFFFD', 1, false},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    const base::Utf8Char got = base::utf8_char_at(c.in, c.at);
    const std::string what = ::testing::PrintToString(c.in);
    EXPECT_EQ(got.code_point, c.code_point) << what;
    EXPECT_EQ(got.length, c.length) << what;
    // The flag is needed beside the code point, since U+FFFD may also stand in the text as a
    // genuine character.
    EXPECT_EQ(got.valid, c.valid) << what;
  }
}

TEST(Utf8, TrimsWhiteSpaceOfEveryScript) {
  struct Case {
    std::string in, out;
  };
  // Trimming has to go by whole characters: U+2003 and U+200B both begin with E2 80, yet only the
  // first is white space. White space inside the text stays, and text made of nothing else becomes
  // empty.
  const Case cases[] = {
      {" \t\r\n\v\fword \n", "word"},
      {"\xC2\xA0no-break\xC2\xA0", "no-break"},               // U+00A0
      {"\xE3\x80\x80ideographic\xE3\x80\x80", "ideographic"},  // U+3000
      {"\xE2\x80\xA8line\xE2\x80\xA9", "line"},                // U+2028, U+2029
      {"\xE2\x80\x8Bzero-width\xE2\x80\x8B", "\xE2\x80\x8Bzero-width\xE2\x80\x8B"},  // U+200B is none
      {"inner  space", "inner  space"},
      {" \xE2\x80 ", "\xE2\x80"},  // ill-formed bytes are no white space
      {"end\xE3", "end\xE3"},      // nor is a sequence cut off by the end
      {"\xC2\x85\xC2", "\xC2"},    // U+0085, then a cut-off sequence
      {" \xE2\x80\x83 ", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::trim_white_space(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(Ascii, ComparesLettersWithoutCase) {
  EXPECT_TRUE(base::equals_ignoring_ascii_case("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(base::equals_ignoring_ascii_case("Accept", "Accepts"));
  // Only A-Z fold: bytes outside ASCII stay as they are.
  EXPECT_FALSE(base::equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
}

// --- descriptors and processes -----------------------------------------------

std::string read_all(base::UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(Spawn, GivesTheChildItsEnvironmentDirectoryAndStreams) {
  auto in = base::make_pipe().value();
  auto out = base::make_pipe().value();
  EnvScope env;
  env.set("QUORVEL_BASE_KEPT", "inherited");
  env.set("QUORVEL_BASE_REPLACED", "old");
  // The given variables are laid over the inherited environment: one is replaced, the other passes
  // through. The descriptor actions put the pipe ends on the child's standard input and output.
  auto child = base::spawn({.argv = {"sh", "-c", "pwd; echo $QUORVEL_BASE_KEPT $QUORVEL_BASE_REPLACED; cat"},
                            .environment = {{"QUORVEL_BASE_REPLACED", "new"}},
                            .working_directory = "/usr",
                            .fd_actions = {base::FdAction::dup(in.read.get(), 0), base::FdAction::dup(out.write.get(), 1)}});
  ASSERT_TRUE(child) << child.error().message;
  in.read.reset();
  out.write.reset();
  ASSERT_EQ(::write(in.write.get(), "from the pipe\n", 14), 14);
  // Ends the input of "cat". Without it the child would wait for more input while read_all waits
  // for the child to finish its output.
  in.write.reset();
  EXPECT_EQ(read_all(out.read), "/usr\ninherited new\nfrom the pipe\n");
  // Waiting comes after reading, because a child with more output than the pipe holds would block
  // on writing and never exit.
  EXPECT_EQ(child->wait().value(), 0);
}

TEST(Spawn, ReportsTheExitStatusAndDeathBySignal) {
  EXPECT_EQ(base::spawn({.argv = {"sh", "-c", "exit 3"}})->wait().value(), 3);
  // "$$" is the shell's own process id, so it kills itself. Death by a signal has no exit status
  // and is reported as -1.
  EXPECT_EQ(base::spawn({.argv = {"sh", "-c", "kill -KILL $$"}})->wait().value(), -1);
}

TEST(Spawn, FailsWithTheSystemsWords) {
  // A program that cannot be started is an error of spawn itself, not a child that exits with some
  // status, and the message holds the system's words alone.
  auto missing = base::spawn({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  auto not_on_path = base::spawn({.argv = {"quorvel-no-such-program"}});
  ASSERT_FALSE(not_on_path);
  EXPECT_EQ(not_on_path.error().message, "No such file or directory");
  // "true" can be found, so this failure can only come from the working directory.
  auto bad_directory = base::spawn({.argv = {"true"}, .working_directory = "/nonexistent/dir"});
  ASSERT_FALSE(bad_directory);
  EXPECT_EQ(bad_directory.error().message, "No such file or directory");
}

TEST(Spawn, ProgramMayDifferFromTheNameTheChildSees) {
  auto out = base::make_pipe().value();
  // The shell is started from the given path but sees argv[0], which it prints as "$0" when no
  // argument follows the command text.
  auto child = base::spawn({.argv = {"called-so", "-c", "echo $0"},
                            .program = "/bin/sh",
                            .fd_actions = {base::FdAction::dup(out.write.get(), 1)}});
  ASSERT_TRUE(child) << child.error().message;
  out.write.reset();
  EXPECT_EQ(read_all(out.read), "called-so\n");
}

TEST(Spawn, DefaultSignalsUndoWhatThisProcessIgnores) {
  // An ignored signal stays ignored across exec, which is what the first child shows: it survives
  // its own signal and reaches "exit 0". With default signals the same signal kills it, giving -1.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &previous);
  // The child signals itself: ignored as inherited, fatal at the default.
  const std::vector<std::string> argv = {"sh", "-c", "kill -USR1 $$; exit 0"};
  EXPECT_EQ(base::spawn({.argv = argv})->wait().value(), 0);
  EXPECT_EQ(base::spawn({.argv = argv, .default_signals = true})->wait().value(), -1);
  // Restores the earlier handling, so that later tests and their children do not inherit the
  // ignored signal.
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Spawn, NewProcessGroupAndClosedDescriptors) {
  // A descriptor without close-on-exec is inherited unless the others are closed.
  base::UniqueFd open_file(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(open_file.valid());
  // The child looks for the descriptor's number in its own list of open files and exits with 0
  // when it is there and 1 when it is not.
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(open_file.get());
  EXPECT_EQ(base::spawn({.argv = {"sh", "-c", probe}})->wait().value(), 0);
  EXPECT_EQ(base::spawn({.argv = {"sh", "-c", probe}, .close_other_fds = true})->wait().value(), 1);

  // The long sleep only keeps the child alive while its group is looked up; it is killed right
  // after. A process whose group id equals its own id leads that group.
  auto leader = base::spawn({.argv = {"sleep", "30"}, .new_process_group = true});
  ASSERT_TRUE(leader);
  EXPECT_EQ(::getpgid(leader->pid()), leader->pid());
  ::kill(leader->pid(), SIGKILL);
  EXPECT_EQ(leader->wait().value(), -1);
}

// --- environment ---------------------------------------------------------------

TEST(HomeDir, FromHomeElseFromTheUserDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, because getpwuid returns storage that a later call may overwrite, and home_dir
  // is called several times below.
  const std::filesystem::path from_database = entry->pw_dir;
  EnvScope env;
  env.set("HOME", "/home/elsewhere");
  EXPECT_EQ(base::home_dir(), std::filesystem::path("/home/elsewhere"));
  // An empty HOME counts the same as none at all and does not give an empty path.
  env.set("HOME", "");
  EXPECT_EQ(base::home_dir(), from_database);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(base::home_dir(), from_database);
}

TEST(TempDir, FromTmpdirWhenNotEmpty) {
  EnvScope env;
  env.set("TMPDIR", "/var/tmpx");
  EXPECT_EQ(base::temp_dir(), "/var/tmpx");
  // Empty and absent are treated alike here too, with "/tmp" as the fallback.
  env.set("TMPDIR", "");
  EXPECT_EQ(base::temp_dir(), "/tmp");
  env.set("TMPDIR", std::nullopt);
  EXPECT_EQ(base::temp_dir(), "/tmp");
}

// --- start-time snapshot ---------------------------------------------------------

TEST(StartupPath, IsTakenAtStart) {
  std::optional<std::string> appimage_at_start;
  // The kernel shows the environment the process was started with here, whatever setenv does
  // later, so the expected value does not depend on the code being tested. Entries are separated
  // by NUL bytes, and 9 is the length of "APPIMAGE=".
  std::ifstream environ_file("/proc/self/environ", std::ios::binary);
  for (std::string entry; std::getline(environ_file, entry, '\0');)
    if (entry.starts_with("APPIMAGE=")) appimage_at_start = entry.substr(9);
  const auto expected = appimage_at_start ? std::filesystem::path(*appimage_at_start)
                                          : std::filesystem::canonical("/proc/self/exe");
  EnvScope env;
  // Changed after the start, so a snapshot that read the environment only when asked would return
  // this path and fail.
  env.set("APPIMAGE", "/changed/later.AppImage");
  auto path = base::start_snapshot().program_file();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, expected);
}

TEST(StartupPath, ComesFromAppImageWhenSetAtStart) {
  // The same binary again, with APPIMAGE set from its very start.
  const auto self = std::filesystem::canonical("/proc/self/exe");
  // Runs only the test above in a new process, where it takes its branch for a set APPIMAGE.
  // Status 0 means that it passed there. The path need not exist, as it is compared without being
  // resolved.
  EXPECT_EQ(testing::run({self.string(), "--gtest_filter=StartupPath.IsTakenAtStart"},
                         {"APPIMAGE=/opt/Quorvel-0.2.5.AppImage"}),
            0);
}

TEST(StartSnapshot, HoldsTheArgumentsTheProcessStartedWith) {
  const auto& argv = base::start_snapshot().argv;
  ASSERT_FALSE(argv.empty());
  // Only the file name is compared, since the program may have been started by a relative or an
  // absolute path. The test binary must keep the name "base_test".
  EXPECT_EQ(std::filesystem::path(argv.front()).filename(), "base_test");
}

}  // namespace
}  // namespace quorvel
