// Handing a .deb or .rpm to the system package manager with administrator
// rights: pkexec first, then sudo with a password asked by a dialog tool, then
// plain sudo. Children are started with an explicit argument vector, never
// through a shell, and run one at a time.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/install_detail.hpp"

extern char** environ;

namespace quorvel::update::install_detail {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view password_prompt = "Enter your password to install the update:";

// Bytes that may hold a password: every buffer they ever lived in is wiped
// before it is given back.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

  // Room for at least N more bytes; returns where they go.
  char* reserve_more(std::size_t n) {
    if (capacity_ - size_ < n) {
      std::size_t capacity = capacity_ ? capacity_ : 256;
      while (capacity - size_ < n) capacity *= 2;
      auto grown = std::make_unique<char[]>(capacity);
      if (size_) std::memcpy(grown.get(), data_.get(), size_);
      wipe();
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    return data_.get() + size_;
  }
  void commit(std::size_t n) { size_ += n; }
  void append(std::string_view bytes) {
    std::memcpy(reserve_more(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
  }
  void push_back(char c) { append({&c, 1}); }

 private:
  void wipe() {
    if (data_) sodium_memzero(data_.get(), capacity_);
  }
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Appends TEXT as UTF-8 with every maximal invalid subsequence replaced by
// U+FFFD.
void decode_utf8_lossy(std::string_view text, SecretBytes& out) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out.append(replacement);
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < length && i + good < n) {
      const unsigned char c = s[i + good];
      const unsigned char lo = good == 1 ? low : 0x80, hi = good == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
      ++good;
    }
    if (good == length) out.append(text.substr(i, length));
    else out.append(replacement);
    i += good;
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the one code point of valid UTF-8 starting at I.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return c;
}

// TEXT (valid UTF-8) without leading and trailing white space.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0, length = 0;
  while (begin < text.size() && is_white_space(code_point_at(text, begin, length))) begin += length;
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error("cannot create a pipe", {}, errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

enum class Streams {
  inherited,  // the application's own
  captured,   // input empty, output and error read by us
  piped,      // all three piped
};

// A started child. It is always waited for: if the caller gives up early, the
// pipes are closed first and the destructor reaps it.
class Child {
 public:
  Child(pid_t pid, Fd in, Fd out, Fd err) : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}
  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), in_(std::move(other.in_)), out_(std::move(other.out_)),
        err_(std::move(other.err_)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    in_.reset();
    out_.reset();
    err_.reset();
    if (pid_ > 0) (void)wait();
  }

  Fd& in() { return in_; }
  Fd& out() { return out_; }
  Fd& err() { return err_; }

  // The exit status; a child ended by a signal counts as -1.
  Result<int> wait() {
    int status = 0;
    pid_t got;
    do got = ::waitpid(pid_, &status, 0);
    while (got < 0 && errno == EINTR);
    pid_ = -1;
    if (got < 0) return std::unexpected(os_error("cannot wait for a child process", {}, errno));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_;
  Fd in_, out_, err_;
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// Starts ARGV[0], found on PATH, with the given standard streams.
Result<Child> spawn(const std::vector<std::string>& argv, Streams streams) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnActions actions;
  Pipe in, out, err;
  if (streams != Streams::inherited) {
    auto o = make_pipe(), e = make_pipe();
    if (!o) return std::unexpected(o.error());
    if (!e) return std::unexpected(e.error());
    out = std::move(*o);
    err = std::move(*e);
    if (streams == Streams::piped) {
      auto i = make_pipe();
      if (!i) return std::unexpected(i.error());
      in = std::move(*i);
      posix_spawn_file_actions_adddup2(&actions.actions, in.read.get(), 0);
    } else {
      posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions.actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions.actions, err.write.get(), 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

  // The child starts with no blocked signals and SIGPIPE at its default, even
  // when the application ignores it.
  SpawnAttributes attributes;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (int err_code = ::posix_spawnp(&pid, args[0], &actions.actions, &attributes.attributes, args.data(), environ);
      err_code != 0)
    return std::unexpected(Error{"cannot start " + argv[0] + ": " + std::generic_category().message(err_code)});
  return Child(pid, std::move(in.write), std::move(out.read), std::move(err.read));
}

// While it lives, a write to a closed pipe in this thread gives EPIPE instead
// of killing the process; a SIGPIPE raised meanwhile is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec now{};
      while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
  bool was_pending_ = false;
};

// Writes INPUT to the child's standard input (then closes it) while reading
// its output and error to their end; the output is kept in KEEP if given.
Result<void> communicate(Child& child, std::string_view input, SecretBytes* keep) {
  SigpipeBlock sigpipe;
  std::size_t written = 0;
  if (child.in().get() >= 0 && input.empty()) child.in().reset();
  char discard[4096];
  while (child.in().get() >= 0 || child.out().get() >= 0 || child.err().get() >= 0) {
    pollfd fds[3] = {{child.in().get(), POLLOUT, 0}, {child.out().get(), POLLIN, 0}, {child.err().get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot wait for a child process", {}, errno));
    }
    if (fds[0].revents) {
      const ssize_t n = ::write(child.in().get(), input.data() + written, input.size() - written);
      if (n < 0 && errno != EINTR && errno != EAGAIN)
        return std::unexpected(os_error("cannot write to a child process", {}, errno));
      if (n > 0) written += static_cast<std::size_t>(n);
      if (written == input.size()) child.in().reset();
    }
    for (int k : {1, 2}) {
      if (!fds[k].revents) continue;
      Fd& fd = k == 1 ? child.out() : child.err();
      char* into = k == 1 && keep ? keep->reserve_more(sizeof discard) : discard;
      const ssize_t n = ::read(fd.get(), into, sizeof discard);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error("cannot read from a child process", {}, errno));
      if (n == 0) fd.reset();
      else if (into != discard) keep->commit(static_cast<std::size_t>(n));
    }
  }
  sodium_memzero(discard, sizeof discard);
  return {};
}

// The password from a dialog tool, trimmed; nothing when the tool is missing,
// fails or is cancelled.
std::unique_ptr<SecretBytes> ask_password(const std::vector<std::string>& argv) {
  auto child = spawn(argv, Streams::captured);
  if (!child) return nullptr;
  SecretBytes output;
  if (!communicate(*child, {}, &output)) return nullptr;
  auto status = child->wait();
  if (!status || *status != 0) return nullptr;
  SecretBytes decoded;
  decode_utf8_lossy(output.view(), decoded);
  auto password = std::make_unique<SecretBytes>();
  password->append(trim(decoded.view()));
  return password;
}

Result<int> run_inherited(const std::vector<std::string>& argv) {
  auto child = spawn(argv, Streams::inherited);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

}  // namespace

Result<void> install_privileged(std::span<const std::uint8_t> package, const fs::path& executable_path,
                                const PackageManager& manager) {
  std::optional<ScratchDir> scratch;
  fs::path package_path;
  for (const auto& base : scratch_bases(executable_path)) {
    auto made = make_scratch_dir(base, manager.scratch_prefix, 0777);
    if (!made) continue;
    ScratchDir candidate(*made);
    fs::path file = *made / manager.file_name;
    if (!write_new_file(file, package, 0666, Durability::plain)) continue;
    scratch.emplace(std::move(candidate));
    package_path = std::move(file);
    break;
  }
  if (!scratch) return fail("failed to create temporary directory");

  const std::string tool(manager.tool), option(manager.option), path = package_path.string();
  if (auto status = run_inherited({"pkexec", tool, option, path}); status && *status == 0) return {};

  auto password = ask_password(
      {"zenity", "--password", "--title=Authentication Required", "--text=" + std::string(password_prompt)});
  if (!password) password = ask_password({"kdialog", "--password", std::string(password_prompt)});
  if (password) {
    password->push_back('\n');
    auto child = spawn({"sudo", "-S", tool, option, path}, Streams::piped);
    if (!child) return std::unexpected(child.error());
    if (auto talked = communicate(*child, password->view(), nullptr); !talked) return talked;
    password.reset();
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    if (*status == 0) return {};
  }

  auto status = run_inherited({"sudo", tool, option, path});
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return fail("Failed to install package");
  return {};
}

}  // namespace quorvel::update::install_detail
