// The update helper, lib/Quorvel/update-helper: the update client in a
// process of its own, started by the shell when it first needs it and
// spoken to over its standard input and output (update/protocol.hpp).
//
// What talks to the network and parses its bytes (the check, the download
// and its verification) runs in a child forked for each request, so that a
// crash there ends only that child, and so that it can run with fewer
// rights than this process. This process makes the scratch folder and the
// package file before the fork (the child writes through the descriptor it
// inherits), checks the package's signature itself once the child is done,
// and installs it. It never starts a thread, so that forking stays sound.
// It ends when its input ends (the shell closed it, or died): what it keeps
// goes with it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/fd.hpp"
#include "base/start.hpp"
#include "update/client.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/log.hpp"
#include "update/protocol.hpp"
#include "update/sandbox.hpp"

namespace quorvel::update {
namespace {

using json = nlohmann::json;

// A progress message at most once every this many bytes (and at the end).
constexpr std::uint64_t progress_step = 64 << 10;

// What a network child may write. It is applied at the child's start, right
// after the fork and before it reads a byte from the network: a check writes
// nothing at all, a download writes in its scratch folder only.
struct ChildRights {
  std::optional<std::filesystem::path> writable_folder;  // none: no writes
};

// The point where a network child gives up the rights it does not need. A
// failure ends the child before it does any work; a kernel without Landlock
// leaves it unrestricted, and nothing is said.
Result<void> restrict_network_child(const ChildRights& rights) {
  TRY(rights.writable_folder ? restrict_writes_to(*rights.writable_folder) : forbid_writes());
  return {};
}

// The shell has gone (its end of our input closed): everything stops.
struct ShellGone {};

Result<void> single_threaded() {
  if (base::running_threads() == 0) return fail("the update helper cannot read how many threads it runs");
  if (!base::only_the_starting_threads()) return fail("the update helper runs more than one thread; it cannot fork");
  return {};
}

std::string ending_of(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return "signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

class Helper {
 public:
  int run() {
    if (!send(protocol::hello())) return 1;
    for (;;) {
      auto line = input_.next();
      if (!line || !*line) return 0;  // the shell closed our input: kept_ goes
      auto message = protocol::parse_message(**line);
      std::optional<Result<json>> answer;
      try {
        answer = message ? handle(*message) : Result<json>(fail(message.error()));
      } catch (const ShellGone&) {
        return 0;
      }
      if (!send(*answer ? json{{"result", **answer}} : json{{"error", answer->error().message}})) return 0;
    }
  }

 private:
  struct Kept {
    UpdateOffer offer;
    StagedPackage package;
  };

  bool send(const json& message) { return static_cast<bool>(protocol::write_message(STDOUT_FILENO, message)); }

  Result<json> handle(const json& message) {
    const auto it = message.find("request");
    if (it == message.end() || !it->is_string()) return fail("an update helper message that is no request");
    const std::string request = it->get<std::string>();
    if (request == "check") return check(TRY(protocol::decode_check(message)));
    if (request == "download") {
      auto offer = TRY(offer_of(message));
      kept_.reset();
      auto package = TRY(download(offer));
      kept_.emplace(Kept{std::move(offer), std::move(package)});
      return json(nullptr);
    }
    if (request == "install") {
      if (!kept_) return fail("no downloaded update: download first");
      Kept kept = std::move(*kept_);
      kept_.reset();
      TRY(install_kept(std::move(kept.package), kept.offer));
      return json(nullptr);
    }
    if (request == "download_and_install") {
      auto offer = TRY(offer_of(message));
      auto package = TRY(download(offer));
      TRY(install_kept(std::move(package), offer));
      return json(nullptr);
    }
    if (request == "discard") {
      kept_.reset();
      return json(nullptr);
    }
    return fail("unknown request: " + request);
  }

  static Result<UpdateOffer> offer_of(const json& message) {
    const auto it = message.find("offer");
    if (it == message.end()) return fail("a request without an offer");
    return protocol::decode_offer(*it);
  }

  Result<json> check(const protocol::CheckRequest& request) {
    const Version running = TRY(parse_version(request.running));
    auto answer = TRY(in_child(ChildRights{}, [&](const std::function<void(const UpdateProgress&)>&) -> Result<json> {
      CallerSettings caller;
      caller.rollout.product = request.product;
      auto client = TRY(UpdateClient::obtain(request.settings, running, request.start, std::move(caller)));
      auto offer = TRY(client.check());
      return offer ? protocol::encode(*offer) : json(nullptr);
    }));
    // Read back as strictly as the shell reads it: what the child sends is
    // made of network bytes. What the offer holds of this installation (the
    // key above all, which the package is checked against) is the
    // request's, whatever the child says.
    if (answer.is_null()) return answer;
    auto offer = TRY(protocol::decode_offer(answer));
    offer.current_version = running.text();
    offer.executable_path = TRY(request.start.program_file);
    offer.kind = request.start.kind;
    offer.settings = request.settings;
    offer.request = RequestOptions{};
    offer.request.certificates = request.start.certificates;
    return protocol::encode(offer);
  }

  // The package of OFFER downloaded by a child into a scratch folder made
  // here, then verified here.
  Result<StagedPackage> download(const UpdateOffer& offer) {
    auto package = TRY(StagedPackage::create(offer.kind, offer.executable_path));
    // Announced before anything is written there, so that the shell can
    // remove it should this process die.
    if (!send(json{{"scratch", package.folder().string()}})) throw ShellGone{};
    auto written = TRY(in_child(ChildRights{package.folder()}, [&](const auto& report) -> Result<json> {
      std::uint64_t received = 0, reported = 0;
      std::optional<std::uint64_t> expected;
      auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        received += chunk;
        // A new total (a differential download's, once its plan is made) is
        // told at once.
        const bool new_total = total && total != expected;
        if (total) expected = total;
        if (!new_total && received - reported < progress_step && (!expected || received != *expected)) return;
        reported = received;
        report(UpdateProgress{.stage = UpdateProgress::Stage::download, .received = received, .expected = expected});
      };
      // Only an AppImage replaces a file whose chunks the new one can reuse.
      if (offer.chunks_url && offer.kind == PackageKind::appimage)
        TRY(download_differential_into(package, offer, offer.executable_path, on_chunk, {}));
      else
        TRY(download_into(package, offer, on_chunk, {}));
      return json{{"size", package.size()}};
    }));
    const auto size = written.is_object() && written.contains("size") && written["size"].is_number_unsigned()
                          ? std::optional(written["size"].get<std::uint64_t>())
                          : std::nullopt;
    if (!size) return fail("the update helper's download process gave no size");
    TRY(package.written_elsewhere(*size));
    // The child parsed network bytes: its word that the package verified is
    // not taken.
    TRY(verify_package(package, offer));
    return package;
  }

  Result<void> install_kept(StagedPackage package, const UpdateOffer& offer) {
    const std::uint64_t size = package.size();
    if (!send(json{{"progress", protocol::encode(UpdateProgress{
                                     .stage = UpdateProgress::Stage::install, .received = size, .expected = size})}}))
      throw ShellGone{};
    return install(std::move(package), offer.executable_path, offer.kind);
  }

  // Runs WORK in a forked child with RIGHTS and returns what it returned;
  // its progress reports are passed on to the shell as they come. A child
  // that dies without an answer is a failure; the shell going away kills it.
  template <class Work>
  Result<json> in_child(const ChildRights& rights, Work&& work) {
    TRY(single_threaded());
    auto pipe = TRY(base::make_pipe());
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return fail(os_error("cannot start the update helper's network process", errno));
    if (pid == 0) {
      // This process has one thread, so the parent's death is that of the
      // thread that forked.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      pipe.read.reset();
      const int out = pipe.write.get();
      const auto report = [out](const UpdateProgress& progress) {
        (void)protocol::write_message(out, json{{"progress", protocol::encode(progress)}});
      };
      Result<json> answer = json(nullptr);
      if (auto restricted = restrict_network_child(rights); !restricted) answer = fail(restricted.error());
      else answer = work(report);
      (void)protocol::write_message(out, answer ? json{{"result", *answer}} : json{{"error", answer.error().message}});
      // Nothing of the parent's (the scratch folder, kept packages) is
      // undone here: it is the parent's to keep or remove.
      ::_exit(0);
    }
    pipe.write.reset();
    auto answer = relay(pipe.read.get(), pid);
    return answer;
  }

  Result<json> relay(int from_child, pid_t pid) {
    protocol::LineReader child(from_child);
    std::optional<Result<json>> answer;
    bool child_open = true;
    while (child_open) {
      pollfd fds[2] = {{from_child, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        auto more = input_.fill();
        if (!more || !*more) {
          ::kill(pid, SIGKILL);
          reap(pid);
          throw ShellGone{};
        }
      }
      if (fds[0].revents == 0) continue;
      auto filled = child.fill();
      if (!filled || !*filled) child_open = false;
      for (;;) {
        auto line = child.take();
        if (!line) {
          ::kill(pid, SIGKILL);
          reap(pid);
          return fail(line.error());
        }
        if (!*line) break;
        auto message = protocol::parse_message(**line);
        if (!message) continue;
        if (auto progress = message->find("progress"); progress != message->end()) {
          if (auto read = protocol::decode_progress(*progress)) {
            if (!send(json{{"progress", protocol::encode(*read)}})) {
              ::kill(pid, SIGKILL);
              reap(pid);
              throw ShellGone{};
            }
          }
        } else if (auto result = message->find("result"); result != message->end()) {
          answer = Result<json>(*result);
        } else if (auto error = message->find("error"); error != message->end() && error->is_string()) {
          answer = Result<json>(fail(error->get<std::string>()));
        }
      }
    }
    const int status = reap(pid);
    if (answer) return std::move(*answer);
    return fail("the update helper's network process ended without an answer: " + ending_of(status));
  }

  static int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  protocol::LineReader input_{STDIN_FILENO};
  std::optional<Kept> kept_;
};

}  // namespace
}  // namespace quorvel::update

int main() {
  // The shell's environment, which it passes on as it found it.
  quorvel::update::switch_log(quorvel::update::capture_start_state().log);
  return quorvel::update::Helper().run();
}
