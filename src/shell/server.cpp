#include "shell/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/env.hpp"
#include "base/process.hpp"
#include "toolkit/dirs.hpp"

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
  if (sock.get() < 0) abort_with(os_error("bind ephemeral port", errno).message);
  sockaddr_in addr = loopback(0);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    abort_with(os_error("bind ephemeral port", errno).message);
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    abort_with(os_error("read the local address of the ephemeral port", errno).message);
  return ntohs(addr.sin_port);
}

namespace {

// One connection attempt to 127.0.0.1:PORT that gives up after LIMIT: a
// listener whose accept queue is full drops the handshake, and a blocking
// connect would then wait through every retry of it.
bool connects_within(std::uint16_t port, std::chrono::milliseconds limit) {
  base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return false;
  sockaddr_in addr = loopback(port);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{sock.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

}  // namespace

bool wait_ready(std::uint16_t port, std::chrono::milliseconds limit, const ReadyPause& pause) {
  constexpr auto interval = std::chrono::milliseconds(200);
  constexpr auto attempt_limit = std::chrono::milliseconds(50);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    if (connects_within(port, attempt_limit)) return true;
    if (!pause)
      std::this_thread::sleep_for(interval);
    else if (!pause(interval))
      return false;
  }
}

namespace {

// Hexadecimal number of a /proc/net/tcp field; nullopt when it is not one.
std::optional<std::uint32_t> hex_field(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The address bytes of a /proc/net/tcp{,6} address field: 8 or 32
// hexadecimal digits, each group of 8 the native-order print of 4 bytes of
// the address as they sit in memory.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<unsigned char> bytes;
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    auto word = hex_field(hex.substr(at, 8));
    if (!word) return std::nullopt;
    unsigned char b[4];
    std::memcpy(b, &*word, 4);
    bytes.insert(bytes.end(), b, b + 4);
  }
  return bytes;
}

// Whether a connection to 127.0.0.1 can reach a listener bound to ADDRESS.
bool reaches_ipv4_loopback(const std::vector<unsigned char>& address) {
  static const std::vector<unsigned char> v4_loopback{127, 0, 0, 1};
  static const std::vector<unsigned char> v4_any(4, 0);
  static const std::vector<unsigned char> v6_any(16, 0);
  static const std::vector<unsigned char> v6_mapped_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return address == v4_loopback || address == v4_any || address == v6_any || address == v6_mapped_loopback;
}

// Inodes of the listening sockets on PORT that a connection to 127.0.0.1 can
// reach, from one /proc/net table.
void collect_listeners(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    constexpr std::string_view listen_state = "0A";
    if (state != listen_state) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    auto local_port = hex_field(std::string_view(local).substr(colon + 1));
    auto address = address_bytes(std::string_view(local).substr(0, colon));
    if (!local_port || *local_port != port || !address || !reaches_ipv4_loopback(*address)) continue;
    inodes.insert(inode);
  }
}

// The same from the kernel's socket diagnostics, for IPv6: /proc/net/tcp6
// does not show whether a listener on the IPv6 wildcard takes IPv4
// connections too, and one with IPV6_V6ONLY never gets a connection to
// 127.0.0.1. False when the kernel cannot be asked.
bool collect_v6_listeners(std::uint16_t port, std::set<std::string>& inodes) {
  base::UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return false;
  std::set<std::string> found;
  // Larger than any one message of a dump. Headers are copied out of it
  // rather than cast into it, so nothing depends on its alignment.
  std::vector<char> buffer(65536);
  constexpr std::size_t header_length = NLMSG_ALIGN(sizeof(nlmsghdr));
  constexpr std::size_t attribute_header = RTA_ALIGN(sizeof(rtattr));
  for (;;) {
    const ssize_t got = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    const auto total = static_cast<std::size_t>(got);
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= total;) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > total - offset) return false;
      if (header.nlmsg_type == NLMSG_DONE) {
        inodes.merge(found);
        return true;
      }
      if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_len < header_length + sizeof(inet_diag_msg)) return false;
      inet_diag_msg socket;
      std::memcpy(&socket, buffer.data() + offset + header_length, sizeof socket);
      const std::size_t start = offset, end = offset + header.nlmsg_len;
      offset += NLMSG_ALIGN(header.nlmsg_len);
      if (ntohs(socket.id.idiag_sport) != port) continue;
      bool v6_only = false;
      for (std::size_t at = start + header_length + sizeof socket; at + sizeof(rtattr) <= end;) {
        rtattr attribute;
        std::memcpy(&attribute, buffer.data() + at, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || attribute.rta_len > end - at) break;
        if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > attribute_header)
          v6_only = buffer[at + attribute_header] != 0;
        at += RTA_ALIGN(attribute.rta_len);
      }
      std::vector<unsigned char> address(16);
      std::memcpy(address.data(), socket.id.idiag_src, 16);
      if (!v6_only && reaches_ipv4_loopback(address)) found.insert(std::to_string(socket.idiag_inode));
    }
  }
}

}  // namespace

std::optional<ProcessStat> process_stat(const fs::path& process) {
  // Read without iostreams: a process that ends meanwhile makes the read
  // fail (ESRCH), which a file stream reports by throwing.
  std::string stat;
  base::UniqueFd file(::open((process / "stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  char buffer[1024];
  ssize_t got = 0;
  while ((got = ::read(file.get(), buffer, sizeof buffer)) > 0) stat.append(buffer, std::size_t(got));
  if (got < 0) return std::nullopt;
  // "pid (name) state ppid pgrp ...": the name may hold anything but ends
  // at the last parenthesis.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  long pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp) || state == "Z" || state == "X") return std::nullopt;
  // qemu-user (which runs the arm64 build's tests) makes up its own
  // process's stat, with a group of 0: that one the kernel tells.
  if (std::strtol(stat.c_str(), nullptr, 10) == ::getpid()) pgrp = ::getpgrp();
  return ProcessStat{static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp)};
}

namespace {

// Calls VISIT with the /proc folder of each process of process group GROUP
// that has not ended (a zombie has ended: it holds nothing and runs nothing).
template <typename Visit>
void for_each_group_member(pid_t group, Visit&& visit) {
  // Processes come and go while this runs: every step reports errors in an
  // error code, never by throwing.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = process_stat(entry.path());
    if (!stat || stat->pgrp != group) continue;
    visit(entry.path());
  }
}

// Socket inodes held open by the processes of process group GROUP.
std::set<std::string> group_socket_inodes(pid_t group) {
  std::set<std::string> inodes;
  for_each_group_member(group, [&](const fs::path& process) {
    std::error_code fd_ec;
    for (fs::directory_iterator it(process / "fd", fd_ec), end; !fd_ec && it != end; it.increment(fd_ec)) {
      const fs::directory_entry& fd = *it;
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec);
      constexpr std::string_view prefix = "socket:[";
      if (link_ec || !target.starts_with(prefix) || !target.ends_with(']')) continue;
      inodes.insert(target.substr(prefix.size(), target.size() - prefix.size() - 1));
    }
  });
  return inodes;
}

bool group_has_live_members(pid_t group) {
  bool found = false;
  for_each_group_member(group, [&](const fs::path&) { found = true; });
  return found;
}

}  // namespace

bool port_listened_by_group(std::uint16_t port, pid_t group) {
  std::set<std::string> listeners;
  collect_listeners("/proc/net/tcp", port, listeners);
  if (!collect_v6_listeners(port, listeners)) collect_listeners("/proc/net/tcp6", port, listeners);
  if (listeners.empty() || group <= 0) return false;
  const auto owned = group_socket_inodes(group);
  for (const auto& inode : listeners)
    if (!owned.contains(inode)) return false;
  return true;
}

std::string make_auth_token() {
  std::array<unsigned char, 16> b{};
  std::size_t filled = 0;
  while (filled < b.size()) {
    ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      abort_with(os_error("could not retrieve random bytes for uuid", errno).message);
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

StartedServer start_server(std::string_view product_name, std::string_view identifier) {
  auto layout = resolve_runtime_layout(base::process_env(), toolkit::resource_dir(product_name));
  if (!layout) abort_with(layout.error().message);

  const std::uint16_t port = free_port();
  std::string token = make_auth_token();
  const auto data_dir = server_data_dir(toolkit::app_data_dir(identifier));

  auto server = spawn_server(server_command(*layout, port, token, data_dir));
  if (!server) abort_with("failed to spawn desktop-runtime server", server.error().message);
  return StartedServer{port, std::move(token), std::move(*server)};
}

Result<LaunchedServer> spawn_server(const ServerCommand& command) {
  auto pipe = TRY(base::make_pipe());
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  // The server leads a session of its own, and with it a process group, so
  // that the kill at exit reaches the tools it runs as well. Started from a
  // terminal it is not a job there: its output to the terminal does not stop
  // it under `stty tostop`. Signals the shell ignores or blocks are not
  // passed on.
  auto process = TRY(base::spawn({.argv = std::move(argv),
                                  .environment = command.env,
                                  .working_directory = command.working_dir,
                                  .fd_actions = {base::FdAction::dup(pipe.read.get(), STDIN_FILENO)},
                                  .new_session = true,
                                  .default_signals = true}));
  // Never reaped: see kill_server.
  return LaunchedServer{ServerProcess{process.release()}, std::move(pipe.write)};
}

base::UniqueFd watch_server(const ServerProcess& process) {
  // The C library's declaration of pidfd_open lacks C linkage here.
  return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
}

std::optional<std::string> server_ending(const ServerProcess& process) {
  siginfo_t info{};
  if (process.pid <= 0 || ::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0)
    return std::nullopt;
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  const char* name = ::sigabbrev_np(info.si_status);
  return "signal " + std::to_string(info.si_status) + (name != nullptr ? std::string(" (SIG") + name + ")" : "");
}

void kill_server(const ServerProcess& process) {
  // The server is never reaped, so its id cannot be reused while the shell
  // lives and the group id stays its own.
  if (process.pid <= 0) return;
  ::kill(-process.pid, SIGKILL);
  ::kill(process.pid, SIGKILL);
  // The signal takes effect asynchronously: a process with much memory to
  // give back is still running for a while. Whatever the shell does next (a
  // restart starts the new instance at once) must not meet the old server,
  // so wait, boundedly, until every process of the group has ended.
  constexpr auto limit = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (group_has_live_members(process.pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace quorvel::shell
