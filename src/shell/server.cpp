#include "shell/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace quorvel::shell {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

void abort_with(std::string_view message, std::string_view cause) {
  if (cause.empty())
    std::fprintf(stderr, "%.*s\n", int(message.size()), message.data());
  else
    std::fprintf(stderr, "%.*s: %.*s\n", int(message.size()), message.data(), int(cause.size()), cause.data());
  std::fflush(stderr);
  std::_Exit(1);
}

namespace {
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}
}  // namespace

std::uint16_t free_port() {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) abort_with("bind ephemeral port", std::strerror(errno));
  sockaddr_in addr = loopback(0);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    abort_with("bind ephemeral port", std::strerror(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    abort_with("read the local address of the ephemeral port", std::strerror(errno));
  return ntohs(addr.sin_port);
}

bool wait_ready(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() >= 0) {
      sockaddr_in addr = loopback(port);
      if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string make_auth_token() {
  std::array<unsigned char, 16> b{};
  std::size_t filled = 0;
  while (filled < b.size()) {
    ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      abort_with("could not retrieve random bytes for uuid", std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

fs::path server_data_dir(const toolkit::Result<fs::path>& app_data_dir) {
  if (app_data_dir) return *app_data_dir / "data";
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp") / "data";
}

ServerCommand server_command(const RuntimeLayout& layout, std::uint16_t port, const std::string& token,
                             const fs::path& data_dir) {
  ServerCommand command;
  command.program = layout.node_program;
  command.args = {layout.server_script};
  command.working_dir = layout.working_dir;
  command.env = {
      {"PORT", std::to_string(port)},
      {"AUTH_TOKEN", token},
      {"APP_DATA", data_dir.native()},
      {"WHISPER_BIN", layout.whisper_bin},
      {"FFMPEG_BIN", layout.ffmpeg_bin},
      {"AUDIO_CAPTURE_BIN", layout.audio_capture_bin},
      {"SHELL_MANAGED", "1"},
  };
  return command;
}

namespace {

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

toolkit::Result<LaunchedServer> os_error(int err) { return toolkit::fail(std::strerror(err)); }

}  // namespace

toolkit::Result<LaunchedServer> spawn_server(const ServerCommand& command) {
  // The inherited environment with the server's variables set on top; a
  // variable of the same name is replaced.
  std::vector<std::string> env_entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : command.env) overridden = overridden || key == name;
    if (!overridden) env_entries.emplace_back(entry);
  }
  for (const auto& [key, value] : command.env) env_entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), read_end.get(), STDIN_FILENO);
  if (int err = posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir.c_str()); err != 0)
    return os_error(err);

  // The server leads a process group of its own, so that the kill at exit
  // reaches the tools it runs as well. Signals the shell ignores or blocks
  // are not passed on.
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const bool search_path = command.program.find('/') == std::string::npos;
  int err = search_path ? posix_spawnp(&pid, command.program.c_str(), actions.get(), attr.get(), argv.data(), envp.data())
                        : posix_spawn(&pid, command.program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (err != 0) return os_error(err);
  return LaunchedServer{ServerProcess{pid}, std::move(write_end)};
}

void kill_server(const ServerProcess& process) {
  // The server is never reaped, so its id cannot be reused while the shell
  // lives and the group id stays its own.
  if (process.pid <= 0) return;
  ::kill(-process.pid, SIGKILL);
  ::kill(process.pid, SIGKILL);
}

}  // namespace quorvel::shell
