#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "shell/server.hpp"

namespace {

using namespace quorvel::shell;
using namespace std::chrono_literals;

TEST(AuthToken, IsARandomVersion4Uuid) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto token = make_auth_token();
    EXPECT_EQ(token.size(), 36u);
    EXPECT_TRUE(std::regex_match(token, form)) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// A listener on 127.0.0.1:PORT, open while it lives; or on [::]:PORT, taking
// IPv4 connections as well (dual stack) or not (IPv6 only). REUSE_PORT lets
// another socket of this user listen on the same address.
enum class Bound { loopback, dual_stack, v6_only };
class Listener {
 public:
  explicit Listener(std::uint16_t port, Bound bound = Bound::loopback, bool reuse_port = false, int backlog = 8)
      : fd_(::socket(bound == Bound::loopback ? AF_INET : AF_INET6, SOCK_STREAM, 0)) {
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reuse_port) ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (bound != Bound::loopback) {
      int v6_only = bound == Bound::v6_only ? 1 : 0;
      ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_any;
      ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ok_ = ok_ && ::listen(fd_.get(), backlog) == 0;
  }
  bool ok() const { return ok_; }

 private:
  quorvel::base::UniqueFd fd_;
  bool ok_ = false;
};

TEST(FreePort, GivesABindableLoopbackPort) {
  const auto port = free_port();
  EXPECT_NE(port, 0);
  Listener listener(port);
  EXPECT_TRUE(listener.ok());
}

TEST(WaitReady, FirstAttemptIsImmediate) {
  const auto port = free_port();
  Listener listener(port);
  ASSERT_TRUE(listener.ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_ready(port, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(WaitReady, GivesUpAtItsLimit) {
  const auto port = free_port();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_ready(port, 500ms));
  const auto took = std::chrono::steady_clock::now() - start;
  // Attempts at 0, 200 and 400 ms; the check after the third sleep finds the
  // limit reached.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 900ms);
}

TEST(WaitReady, SeesAServerThatComesUpLater) {
  const auto port = free_port();
  std::optional<Listener> listener;
  std::thread later([&] {
    std::this_thread::sleep_for(450ms);
    listener.emplace(port);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_ready(port, 5s));
  const auto took = std::chrono::steady_clock::now() - start;
  later.join();
  // Seen at the first attempt after it started listening: attempts at 0,
  // 200, 400 and 600 ms. Any other interval sees it at another time (a
  // shorter one before 580 ms); the upper bound leaves room for a loaded
  // machine.
  EXPECT_GE(took, 580ms);
  EXPECT_LT(took, 800ms);
}

TEST(WaitReady, AListenerThatTakesNoConnectionHoldsNoAttempt) {
  // A full accept queue drops the handshake: a connect to it would wait
  // through every retry (minutes). Each attempt gives up well within the
  // interval, so the limit holds and the pause is asked between attempts.
  const auto port = free_port();
  Listener full(port, Bound::loopback, false, 0);
  ASSERT_TRUE(full.ok());
  std::vector<quorvel::base::UniqueFd> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  struct Outcome {
    std::atomic<int> pauses{0};
    std::promise<bool> ready;
  };
  auto outcome = std::make_shared<Outcome>();
  auto result = outcome->ready.get_future();
  // On a thread of its own, so that an attempt that hangs fails the test
  // at its deadline instead of holding it for minutes.
  std::thread([port, outcome] {
    outcome->ready.set_value(wait_ready(port, 600ms, [outcome](std::chrono::milliseconds interval) {
      ++outcome->pauses;
      std::this_thread::sleep_for(interval);
      return true;
    }));
  }).detach();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "an attempt is still waiting";
  EXPECT_FALSE(result.get());
  EXPECT_GE(outcome->pauses.load(), 2);

  // A pause that says to stop ends the wait after the first attempt.
  int pauses = 0;
  EXPECT_FALSE(wait_ready(port, 20s, [&](std::chrono::milliseconds) { return ++pauses, false; }));
  EXPECT_EQ(pauses, 1);
}

TEST(ServerCommand, EnvironmentInTableOrder) {
  RuntimeLayout layout{"node", "dist/server.mjs", "/r", "w", "f", ""};
  auto cmd = server_command(layout, 4321, "tok", "/d/data");
  EXPECT_EQ(cmd.program, "node");
  EXPECT_EQ(cmd.args, std::vector<std::string>{"dist/server.mjs"});
  EXPECT_EQ(cmd.working_dir, "/r");
  const std::vector<std::pair<std::string, std::string>> expected{
      {"PORT", "4321"}, {"AUTH_TOKEN", "tok"}, {"APP_DATA", "/d/data"}, {"WHISPER_BIN", "w"},
      {"FFMPEG_BIN", "f"}, {"AUDIO_CAPTURE_BIN", ""}, {"SHELL_MANAGED", "1"}};
  EXPECT_EQ(cmd.env, expected);
}

TEST(ServerDataDir, FallsBackToTheTemporaryDirectory) {
  EXPECT_EQ(server_data_dir(std::filesystem::path("/a/fenwold.quorvel")), "/a/fenwold.quorvel/data");
  setenv("TMPDIR", "/var/tmpx", 1);
  EXPECT_EQ(server_data_dir(quorvel::fail("none")), "/var/tmpx/data");
  unsetenv("TMPDIR");
  EXPECT_EQ(server_data_dir(quorvel::fail("none")), "/tmp/data");
}

TEST(SpawnServer, MissingProgramIsAnOsError) {
  ServerCommand cmd{"/nonexistent/node", {"x"}, "/", {}};
  auto launched = spawn_server(cmd);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().message, "No such file or directory");
}

TEST(SpawnServer, EmptyWorkingDirectoryFails) {
  ServerCommand cmd{"true", {}, "", {}};
  EXPECT_FALSE(spawn_server(cmd).has_value());
}

TEST(SpawnServer, KillReachesTheServersChildren) {
  // sh leads the group and starts a sleep of its own; the kill takes both.
  ServerCommand cmd{"sh", {"-c", "sleep 30 & wait"}, "/", {}};
  auto launched = spawn_server(cmd);
  ASSERT_TRUE(launched.has_value());
  const pid_t pid = launched->process.pid;
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getsid(pid), pid);
  const std::string sleeper_in_group = "pgrep -r R,S,D,T -g " + std::to_string(pid) + " sleep >/dev/null";
  for (int i = 0; i < 100 && ::system(sleeper_in_group.c_str()) != 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::system(sleeper_in_group.c_str()), 0);
  kill_server(launched->process);
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(::system(sleeper_in_group.c_str()), 0);
}

TEST(SpawnServer, KillReturnsOnceTheGroupHasEnded) {
  // A child with much memory to give back (in small pages) is still running
  // for a while after the signal; a restart right after the kill must not
  // meet it.
  const std::string fill =
      "import mmap, time\n"
      "m = mmap.mmap(-1, 512 << 20)\n"
      "m.madvise(mmap.MADV_NOHUGEPAGE)\n"
      "for i in range(0, len(m), 4096): m[i] = 1\n"
      "time.sleep(1000)\n";
  ServerCommand cmd{"sh", {"-c", "python3 -c '" + fill + "' & wait"}, "/", {}};
  auto launched = spawn_server(cmd);
  ASSERT_TRUE(launched.has_value());
  const std::string group = std::to_string(launched->process.pid);
  const std::string child_filled =
      "grep -Eq 'VmRSS:[[:space:]]+[0-9]{6,}' /proc/$(pgrep -g " + group + " python3)/status 2>/dev/null";
  for (int i = 0; i < 1000 && ::system(child_filled.c_str()) != 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::system(child_filled.c_str()), 0);
  std::string child_pid;
  {
    std::unique_ptr<FILE, int (*)(FILE*)> pgrep(::popen(("pgrep -g " + group + " python3").c_str(), "r"), ::pclose);
    ASSERT_TRUE(pgrep);
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pgrep.get()), nullptr);
    child_pid = std::string(line, std::strcspn(line, "\n"));
  }
  const std::string stat_path = "/proc/" + child_pid + "/stat";

  kill_server(launched->process);
  // Read at once: a process that is still running (or tearing down its
  // memory) shows R, S or D; one that has ended is a zombie or gone.
  std::ifstream stat_file(stat_path);
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  const char state = close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
  EXPECT_TRUE(state == 'Z' || state == 'X') << "child " << child_pid << " in state " << state;
}

TEST(PortOwner, OnlyTheGroupsOwnListenerCounts) {
  // A server group whose child (not the leader) listens on the port.
  const auto port = free_port();
  const std::string listen = "require('net').createServer().listen(" + std::to_string(port) + ", '127.0.0.1')";
  ServerCommand cmd{"sh", {"-c", "node -e \"" + listen + "\" & wait"}, "/", {}};
  auto server = spawn_server(cmd);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  const pid_t group = server->process.pid;
  ASSERT_TRUE(wait_ready(port, 20s));
  EXPECT_TRUE(port_listened_by_group(port, group));
  EXPECT_FALSE(port_listened_by_group(port, ::getpgrp()));
  kill_server(server->process);

  // Nothing listens; someone else listens, on the loopback or on the IPv6 wildcard.
  const auto other = free_port();
  EXPECT_FALSE(port_listened_by_group(other, group));
  {
    Listener squatter(other);
    ASSERT_TRUE(squatter.ok());
    EXPECT_FALSE(port_listened_by_group(other, group));
    EXPECT_TRUE(port_listened_by_group(other, ::getpgrp()));
  }
  Listener squatter(other, Bound::dual_stack);
  ASSERT_TRUE(squatter.ok());
  EXPECT_FALSE(port_listened_by_group(other, group));
  EXPECT_TRUE(port_listened_by_group(other, ::getpgrp()));
}

TEST(PortOwner, TheGroupsListenerBesideAnotherOne) {
  // The server group listens on 127.0.0.1, letting another socket of this
  // user listen there too.
  const auto port = free_port();
  const std::string listen =
      "import socket, time\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
      "s.bind(('127.0.0.1', " + std::to_string(port) + "))\n"
      "s.listen(8)\n"
      "time.sleep(1000)\n";
  ServerCommand cmd{"sh", {"-c", "python3 -c \"" + listen + "\" & wait"}, "/", {}};
  auto server = spawn_server(cmd);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  const pid_t group = server->process.pid;
  ASSERT_TRUE(wait_ready(port, 20s));
  EXPECT_TRUE(port_listened_by_group(port, group));

  const struct {
    const char* what;
    Bound bound;
    bool reuse_port;
    bool the_groups;
  } cases[] = {
      // Never reached by a connection to 127.0.0.1.
      {"another listener on the IPv6 wildcard, IPv6 only", Bound::v6_only, false, true},
      // Shares the connections to 127.0.0.1 with the group's.
      {"another listener on 127.0.0.1", Bound::loopback, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Listener other(port, c.bound, c.reuse_port);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(port_listened_by_group(port, group), c.the_groups);
  }
  EXPECT_TRUE(port_listened_by_group(port, group));
  kill_server(server->process);
}

}  // namespace
