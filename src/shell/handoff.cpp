#include "shell/handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <climits>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace quorvel::shell {

namespace {

constexpr std::size_t max_record = 128 + PATH_MAX;

// The whole text must be one number that fits T: "80x" fails, and so does "70000" for a 16-bit
// port. A minus sign passes for signed types, so callers check the range themselves.
template <typename T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Upper-case digits are refused; make_auth_token writes lower-case ones.
bool is_token(std::string_view token) {
  if (token.size() != 36) return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return token[14] == '4' && std::string_view("89ab").find(token[19]) != std::string_view::npos;
}

// fstat fails on a closed descriptor, so this also tells whether FD is open.
bool is_pipe(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Whether PID is a live child of this process that leads its own group.
bool own_server(pid_t pid) {
  const auto stat = process_stat("/proc/" + std::to_string(pid));
  return stat && stat->ppid == ::getpid() && stat->pgrp == pid;
}

}  // namespace

std::optional<HandoffRecord> parse_handoff(std::string_view record) {
  if (!record.ends_with('\n')) return std::nullopt;
  record.remove_suffix(1);
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    // The last field, a path, may hold spaces.
    const auto space = fields.size() == 5 ? std::string_view::npos : record.find(' ', at);
    fields.push_back(record.substr(at, space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  if (fields.size() != 6 || fields[0] != "2") return std::nullopt;
  const auto pid = decimal<pid_t>(fields[1]);
  const auto port = decimal<std::uint16_t>(fields[2]);
  const auto fd = decimal<int>(fields[4]);
  const std::string_view launcher = fields[5];
  if (!pid || *pid <= 0 || !port || *port == 0 || !is_token(fields[3]) || !fd || *fd < 0 ||
      !launcher.starts_with('/') || launcher.find('\0') != std::string_view::npos)
    return std::nullopt;
  return HandoffRecord{*pid, *port, std::string(fields[3]), *fd, std::filesystem::path(launcher)};
}

std::string handoff_record(const StartedServer& started, const std::filesystem::path& launcher) {
  return "2 " + std::to_string(started.server.process.pid) + " " + std::to_string(started.port) + " " +
         started.token + " " + std::to_string(started.server.stdin_write.get()) + " " + launcher.native() + "\n";
}

Result<void> exec_with_handoff(const StartedServer& started, const std::filesystem::path& program,
                               const std::filesystem::path& launcher, char* const argv[]) {
  auto pipe = TRY(base::make_pipe());
  const std::string record = handoff_record(started, launcher);
  // Far below a pipe's capacity: written whole, read after the exec.
  if (::write(pipe.write.get(), record.data(), record.size()) != static_cast<ssize_t>(record.size()))
    return fail(os_error("cannot hand the server over", errno));
  pipe.write.reset();
  for (const int fd : {pipe.read.get(), started.server.stdin_write.get()})
    if (::fcntl(fd, F_SETFD, 0) != 0) return fail(os_error("cannot hand the server over", errno));
  const std::string named = std::to_string(pipe.read.get());
  if (::setenv(handoff_variable, named.c_str(), 1) != 0)
    return fail(os_error("cannot hand the server over", errno));
  ::execv(program.c_str(), argv);
  const int err = errno;
  ::unsetenv(handoff_variable);
  return fail(os_error({}, err));
}

std::optional<HandedOver> take_handoff() {
  const char* named = std::getenv(handoff_variable);
  if (named == nullptr) return std::nullopt;
  const auto fd = decimal<int>(named);
  ::unsetenv(handoff_variable);
  // Only a pipe is read: the variable could name any descriptor.
  if (!fd || *fd <= STDERR_FILENO || !is_pipe(*fd)) return std::nullopt;
  base::UniqueFd pipe(*fd);
  ::fcntl(pipe.get(), F_SETFD, FD_CLOEXEC);
  // The launcher closed its end before the exec: the record is there whole,
  // and a pipe that some other process still writes to is not waited on.
  ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
  std::string record;
  char buffer[max_record];
  for (ssize_t got = 0; record.size() <= max_record;) {
    got = ::read(pipe.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    record.append(buffer, std::size_t(got));
  }
  auto parsed = parse_handoff(record);
  if (!parsed || parsed->stdin_fd <= STDERR_FILENO || parsed->stdin_fd == pipe.get() || !is_pipe(parsed->stdin_fd))
    return std::nullopt;
  if (!own_server(parsed->pid)) {
    // The pipe it names was left open across the exec for the handover:
    // kept, the server started instead would inherit it. One that is
    // closed on exec was opened by this program itself, and stays.
    if (const int flags = ::fcntl(parsed->stdin_fd, F_GETFD); flags >= 0 && (flags & FD_CLOEXEC) == 0)
      ::close(parsed->stdin_fd);
    return std::nullopt;
  }
  ::fcntl(parsed->stdin_fd, F_SETFD, FD_CLOEXEC);
  return HandedOver{StartedServer{parsed->port, std::move(parsed->token),
                                  LaunchedServer{ServerProcess{parsed->pid}, base::UniqueFd(parsed->stdin_fd)}},
                    std::move(parsed->launcher)};
}

}  // namespace quorvel::shell
