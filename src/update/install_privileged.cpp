// Handing a .deb or .rpm to the system package manager with administrator
// rights: pkexec first, then sudo with a password asked by a dialog tool, then
// plain sudo. Children are started with an explicit argument vector, never
// through a shell, and run one at a time. The package lies owner-only in an
// owner-only directory, its path is absolute, and options end with "--".
//
// The password reaches sudo and nothing else: one `sudo -S` reads it, a line
// on a pipe that is closed after it, and runs the package manager through a
// shell that gives it an empty standard input, so that even a sudo that needs
// no password leaves the line to nobody. One call, because a sudo that keeps
// no credentials (timestamp_timeout=0) asks again for every command.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "update/install_detail.hpp"

namespace quorvel::update::install_detail {
namespace fs = std::filesystem;

namespace {

using base::UniqueFd;

constexpr std::string_view password_prompt = "Enter your password to install the update:";

// Runs "$0" "$@" with standard input from /dev/null.
constexpr std::string_view empty_input_script = "exec \"$0\" \"$@\" </dev/null";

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

enum class Streams {
  inherited,  // the application's own
  captured,   // input empty, output and error read by us
  piped,      // all three piped
};

// A started child with the ends of its pipes that are ours. It is always
// waited for: if the caller gives up early, the pipes are closed first and
// then the process is reaped.
class Child {
 public:
  Child(base::Process process, UniqueFd in, UniqueFd out, UniqueFd err)
      : process_(std::move(process)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

  UniqueFd& in() { return in_; }
  UniqueFd& out() { return out_; }
  UniqueFd& err() { return err_; }

  // The exit status; a child ended by a signal counts as -1.
  Result<int> wait() { return process_.wait(); }

 private:
  // Declared first, destroyed last: the pipes close before the wait.
  base::Process process_;
  UniqueFd in_, out_, err_;
};

// Starts ARGV[0], found on PATH, with the given standard streams, no other
// descriptor of ours, and every signal at its default.
Result<Child> spawn(const std::vector<std::string>& argv, Streams streams) {
  base::SpawnOptions options{.argv = argv, .close_other_fds = true, .default_signals = true};
  base::Pipe in, out, err;
  if (streams != Streams::inherited) {
    out = TRY(base::make_pipe());
    err = TRY(base::make_pipe());
    if (streams == Streams::piped) {
      in = TRY(base::make_pipe());
      options.fd_actions.push_back(base::FdAction::dup(in.read.get(), 0));
    } else {
      options.fd_actions.push_back(base::FdAction::open(0, "/dev/null", O_RDONLY));
    }
    options.fd_actions.push_back(base::FdAction::dup(out.write.get(), 1));
    options.fd_actions.push_back(base::FdAction::dup(err.write.get(), 2));
  }
  auto process = base::spawn(options);
  if (!process) return fail("cannot start " + argv[0] + ": " + process.error().message);
  return Child(std::move(*process), std::move(in.write), std::move(out.read), std::move(err.read));
}

using base::SigpipeBlock;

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
      return fail(os_error("cannot wait for a child process", errno));
    }
    if (fds[0].revents) {
      const ssize_t n = ::write(child.in().get(), input.data() + written, input.size() - written);
      // A child that reads no more (sudo that needs no password) has closed
      // its end: nothing left to give it.
      if (n < 0 && errno == EPIPE) child.in().reset();
      else if (n < 0 && errno != EINTR && errno != EAGAIN)
        return fail(os_error("cannot write to a child process", errno));
      if (n > 0) written += static_cast<std::size_t>(n);
      if (written == input.size()) child.in().reset();
    }
    for (int k : {1, 2}) {
      if (!fds[k].revents) continue;
      UniqueFd& fd = k == 1 ? child.out() : child.err();
      char* into = k == 1 && keep ? keep->reserve_more(sizeof discard) : discard;
      const ssize_t n = ::read(fd.get(), into, sizeof discard);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error("cannot read from a child process", errno));
      if (n == 0) fd.reset();
      else if (into != discard) keep->commit(static_cast<std::size_t>(n));
    }
  }
  sodium_memzero(discard, sizeof discard);
  return {};
}

// The password from a dialog tool, trimmed, up to its first line end; nothing
// when the tool is missing, fails or is cancelled.
std::unique_ptr<SecretBytes> ask_password(const std::vector<std::string>& argv) {
  auto child = spawn(argv, Streams::captured);
  if (!child) return nullptr;
  SecretBytes output;
  if (!communicate(*child, {}, &output)) return nullptr;
  auto status = child->wait();
  if (!status || *status != 0) return nullptr;
  SecretBytes decoded;
  base::decode_utf8_lossy(output.view(), [&decoded](std::string_view piece) { decoded.append(piece); });
  auto password = std::make_unique<SecretBytes>();
  const std::string_view text = base::trim_white_space(decoded.view());
  password->append(text.substr(0, text.find_first_of("\r\n")));
  return password;
}

Result<int> run_inherited(const std::vector<std::string>& argv) {
  auto child = TRY(spawn(argv, Streams::inherited));
  return child.wait();
}

}  // namespace

Result<Stage> stage_privileged(const fs::path& executable_path, const PackageManager& manager) {
  for (const auto& base : scratch_bases(executable_path)) {
    auto candidate = ScratchDir::create(base, manager.scratch_prefix);
    if (!candidate) continue;
    if (auto stage = make_stage(std::move(*candidate), manager.file_name)) return stage;
  }
  return fail("failed to create temporary directory");
}

Result<void> install_privileged(Stage& stage, const PackageManager& manager) {
  const std::string tool(manager.tool), option(manager.option), path = stage.path.string();
  if (auto status = run_inherited({"pkexec", tool, option, "--", path}); status && *status == 0) return {};

  auto password = ask_password(
      {"zenity", "--password", "--title=Authentication Required", "--text=" + std::string(password_prompt)});
  if (!password) password = ask_password({"kdialog", "--password", std::string(password_prompt)});
  if (password) {
    password->push_back('\n');
    // The tool and its arguments are the shell's positional parameters, never
    // part of its script.
    auto child = TRY(spawn({"sudo", "-S", "--", "/bin/sh", "-c", std::string(empty_input_script), tool, option, "--",
                            path},
                           Streams::piped));
    TRY(communicate(child, password->view(), nullptr));
    password.reset();
    if (TRY(child.wait()) == 0) return {};
  }

  if (TRY(run_inherited({"sudo", "--", tool, option, "--", path})) != 0) return fail("Failed to install package");
  return {};
}

}  // namespace quorvel::update::install_detail
