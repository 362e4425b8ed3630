#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "shell/handoff.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::shell;

// A lowercase version 4 UUID: the third group begins with 4. Bad records below change its case,
// that digit or its length.
constexpr const char* token = "0b5e6a3c-2f1d-4e8a-9c7b-5d4e3f2a1b0c";

TEST(Handoff, RecordsThatAreNotOne) {
  const std::string good = std::string("2 4242 8123 ") + token + " 7 /opt/my apps/bin/quorvel\n";
  auto parsed = parse_handoff(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pid, 4242);
  EXPECT_EQ(parsed->port, 8123);
  EXPECT_EQ(parsed->token, token);
  EXPECT_EQ(parsed->stdin_fd, 7);
  EXPECT_EQ(parsed->launcher, "/opt/my apps/bin/quorvel");
  for (const std::string& bad : {
           std::string("1 4242 8123 ") + token + " 7\n",           // the format before the launcher
           std::string("1 4242 8123 ") + token + " 7 /bin/q\n",    // another format
           std::string("2 4242 8123 ") + token + " 7 /bin/q",       // cut short
           std::string("2 4242 8123 ") + token + " 7\n",           // no launcher
           std::string("2 4242 8123 ") + token + " 7 \n",
           std::string("2 4242 8123 ") + token + " 7 bin/q\n",     // a relative launcher
           std::string("2 4242 8123 ") + token + "  7 /bin/q\n",   // an empty field
           std::string("2 0 8123 ") + token + " 7 /bin/q\n",       // no process
           std::string("2 -3 8123 ") + token + " 7 /bin/q\n",
           std::string("2 4242 0 ") + token + " 7 /bin/q\n",       // no port
           std::string("2 4242 65536 ") + token + " 7 /bin/q\n",
           std::string("2 4242 8123 ") + token + " -1 /bin/q\n",   // no descriptor
           std::string("2 4242 8123 0B5E6A3C-2F1D-4E8A-9C7B-5D4E3F2A1B0C 7 /bin/q\n"),
           std::string("2 4242 8123 0b5e6a3c-2f1d-3e8a-9c7b-5d4e3f2a1b0c 7 /bin/q\n"),  // not version 4
           std::string("2 4242 8123 ") + token + "0 7 /bin/q\n",
           std::string("2 4242 8123 token 7 /bin/q\n"),
           std::string("2 4242 8123 ") + token + " 7 /bin/q" + std::string(1, '\0') + "x\n",
           std::string(""),
       })
    EXPECT_FALSE(parse_handoff(bad)) << bad;
}

TEST(Handoff, TheLaunchersRecordReadsBack) {
  auto input = base::make_pipe().value();
  const StartedServer started{8123, token, LaunchedServer{ServerProcess{4242}, std::move(input.write)}};
  const std::filesystem::path launcher = "/opt/my apps/bin/quorvel";
  auto parsed = parse_handoff(handoff_record(started, launcher));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pid, 4242);
  EXPECT_EQ(parsed->port, 8123);
  EXPECT_EQ(parsed->token, token);
  EXPECT_EQ(parsed->stdin_fd, started.server.stdin_write.get());
  EXPECT_EQ(parsed->launcher, launcher);
}

// A child as the launcher leaves one: leading its own group, reading a pipe.
struct Child {
  base::Pipe input = base::make_pipe().value();
  pid_t pid = 0;
  explicit Child(bool own_group) {
    auto child = base::spawn({.argv = {"sleep", "30"},
                              .fd_actions = {base::FdAction::dup(input.read.get(), STDIN_FILENO)},
                              .new_process_group = own_group});
    // Releasing the pid leaves the destructor here in charge of ending and reaping the child.
    pid = child.value().release();
    input.read.reset();
  }
  ~Child() {
    ::kill(pid, SIGKILL);
    (void)base::Process(pid).wait();
  }
};

// Names a pipe holding RECORD as the handoff, as the launcher does.
int offer(const std::string& record) {
  auto pipe = base::make_pipe().value();
  EXPECT_EQ(::write(pipe.write.get(), record.data(), record.size()), static_cast<ssize_t>(record.size()));
  // The read end has to outlive this function, since the variable carries only its number. The
  // short record fits in the pipe's buffer, so writing it before anyone reads does not block.
  const int fd = pipe.read.release();
  ::setenv(handoff_variable, std::to_string(fd).c_str(), 1);
  return fd;
}

constexpr const char* launcher = "/opt/Quorvel/bin/quorvel";

std::string record_for(pid_t pid, int stdin_fd) {
  return "2 " + std::to_string(pid) + " 8123 " + token + " " + std::to_string(stdin_fd) + " " + launcher + "\n";
}

TEST(Handoff, TakesTheServerItsLauncherStarted) {
  Child child(true);
  const int input = child.input.write.get();
  const int fd = offer(record_for(child.pid, input));
  auto taken = take_handoff();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->started.server.process.pid, child.pid);
  EXPECT_EQ(taken->started.port, 8123);
  EXPECT_EQ(taken->started.token, token);
  EXPECT_EQ(taken->started.server.stdin_write.get(), input);
  EXPECT_EQ(taken->launcher, launcher);
  (void)child.input.write.release();  // now owned by TAKEN
  // Nothing started later inherits the record or the variable.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(std::getenv(handoff_variable), nullptr);
  EXPECT_EQ(::fcntl(input, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(Handoff, IgnoresWhatDoesNotDescribeAServerOfItsOwn) {
  Child own(true);
  Child grouped(false);
  base::UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Records of a process that is no server of this one's, each naming an
  // input pipe open here as the launcher leaves it (not closed on exec).
  const struct {
    const char* what;
    pid_t pid;
  } rejected[] = {
      {"not a child of this process", 1},
      {"a child in this process's group", grouped.pid},
  };
  for (const auto& c : rejected) {
    auto input = base::make_pipe().value();
    const int named = input.write.release();
    ASSERT_EQ(::fcntl(named, F_SETFD, 0), 0);
    offer(record_for(c.pid, named));
    EXPECT_FALSE(take_handoff()) << c.what;
    EXPECT_EQ(std::getenv(handoff_variable), nullptr) << c.what;
    // Closed: nothing started later inherits it, and its reader sees the end.
    EXPECT_EQ(::fcntl(named, F_GETFD), -1) << c.what;
    char byte;
    ::fcntl(input.read.get(), F_SETFL, O_NONBLOCK);
    EXPECT_EQ(::read(input.read.get(), &byte, 1), 0) << c.what;
    if (::fcntl(named, F_GETFD) != -1) ::close(named);
  }
  // A pipe closed on exec was not inherited: one of this process's own.
  auto kept = base::make_pipe().value();
  const struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"a pipe of this process's own", record_for(1, kept.write.get())},
      {"an input that is not a pipe", record_for(own.pid, file.get())},
      {"an input that is not open", record_for(own.pid, 1000)},
      {"a malformed record", "2 " + std::to_string(own.pid) + " 8123 token 5 /bin/q\n"},
  };
  for (const auto& c : cases) {
    offer(c.record);
    EXPECT_FALSE(take_handoff()) << c.what;
    EXPECT_EQ(std::getenv(handoff_variable), nullptr) << c.what;
  }
  // The variable naming something other than a pipe is not read at all.
  for (const std::string& named : {std::to_string(file.get()), std::string("0"), std::string("x"), std::string("-4")}) {
    ::setenv(handoff_variable, named.c_str(), 1);
    EXPECT_FALSE(take_handoff()) << named;
    EXPECT_EQ(std::getenv(handoff_variable), nullptr);
  }
  EXPECT_GE(::fcntl(file.get(), F_GETFD), 0);  // left open
  EXPECT_GE(::fcntl(kept.write.get(), F_GETFD), 0);
}

}  // namespace
