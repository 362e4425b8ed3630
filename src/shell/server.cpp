#include "shell/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/env.hpp"
#include "base/process.hpp"

namespace quorvel::shell {

namespace fs = std::filesystem;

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
  base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) abort_with("bind ephemeral port", std::strerror(errno));
  sockaddr_in addr = loopback(0);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    abort_with("bind ephemeral port", std::strerror(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    abort_with("read the local address of the ephemeral port", std::strerror(errno));
  return ntohs(addr.sin_port);
}

bool wait_ready(std::uint16_t port, std::chrono::milliseconds limit, const ReadyPause& pause) {
  constexpr auto interval = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() >= 0) {
      sockaddr_in addr = loopback(port);
      if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    }
    if (!pause)
      std::this_thread::sleep_for(interval);
    else if (!pause(interval))
      return false;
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

fs::path server_data_dir(const Result<fs::path>& app_data_dir) {
  if (app_data_dir) return *app_data_dir / "data";
  return base::temp_dir() / "data";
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

Result<LaunchedServer> spawn_server(const ServerCommand& command) {
  auto pipe = TRY(base::make_pipe());
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  // The server leads a process group of its own, so that the kill at exit
  // reaches the tools it runs as well. Signals the shell ignores or blocks
  // are not passed on.
  auto process = TRY(base::spawn({.argv = std::move(argv),
                                  .environment = command.env,
                                  .working_directory = command.working_dir,
                                  .fd_actions = {base::FdAction::dup(pipe.read.get(), STDIN_FILENO)},
                                  .new_process_group = true,
                                  .default_signals = true}));
  // Never reaped: see kill_server.
  return LaunchedServer{ServerProcess{process.release()}, std::move(pipe.write)};
}

void kill_server(const ServerProcess& process) {
  // The server is never reaped, so its id cannot be reused while the shell
  // lives and the group id stays its own.
  if (process.pid <= 0) return;
  ::kill(-process.pid, SIGKILL);
  ::kill(process.pid, SIGKILL);
}

}  // namespace quorvel::shell
