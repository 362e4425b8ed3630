/*
 * Runs the update helper as a child process and talks to it in JSON messages over two pipes, its
 * standard input and output. The public requests go through call(), which starts a helper if none
 * is running, sends the request and reads messages until a result or an error comes. Where the
 * process or the protocol fails, end() reaps the child and clears up, and the next request starts
 * afresh. calls_ is held for a whole request, state_ only briefly within it, so that shut_down()
 * can get in from another thread while a reply is awaited.
 */
#include "update/service/update_helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/process.hpp"
#include "update/scratch_name.hpp"

namespace quorvel::update {
namespace {

using json = nlohmann::json;

// How long a helper whose input was closed has to end by itself.
constexpr auto ending_time = std::chrono::seconds(3);

// FOLDER, announced by a helper that has ended, if it is still there and is
// what it claimed to be: a scratch folder of ours, not a link to one.
void remove_left_scratch(const std::filesystem::path& folder) {
  // The path came from another process, so its last part must match a scratch name exactly:
  // ".quorvel-appimage-a1B2c3" passes, ".quorvel-appimage-a1B2" is too short. lstat() does not
  // follow a link, so a link with a fitting name is not a directory here and stays, as does
  // another user's folder.
  if (!folder.is_absolute() || !is_scratch_name(folder.filename().string())) return;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

std::filesystem::path UpdateHelper::beside(const std::filesystem::path& executable_dir) {
  // Normalised as text only, without looking at the disk: /usr/bin joined with
  // ../lib/Quorvel/update-helper gives /usr/lib/Quorvel/update-helper.
  return (executable_dir / QUORVEL_UPDATE_HELPER).lexically_normal();
}

UpdateHelper::UpdateHelper(std::filesystem::path program) : program_(std::move(program)) {}

UpdateHelper::~UpdateHelper() { shut_down(); }

// Called with calls_ held and state_ free. A failure may leave a child running with pid_ set, so
// the caller must follow it with end().
Result<void> UpdateHelper::start() {
  auto requests = TRY(base::make_pipe());
  auto replies = TRY(base::make_pipe());
  auto started = base::spawn({.argv = {program_.string()},
                              .fd_actions = {base::FdAction::dup(requests.read.get(), STDIN_FILENO),
                                             base::FdAction::dup(replies.write.get(), STDOUT_FILENO)},
                              .close_other_fds = true,
                              // Out of the terminal's job control: the shell ends it.
                              .new_process_group = true,
                              .default_signals = true});
  if (!started) return fail("the update helper " + program_.string() + " cannot be started: " + started.error().message);
  // Only the helper holds its ends, so that its end is the end of its output.
  requests.read.reset();
  replies.write.reset();
  {
    // Storing the pid and testing shut_ under one lock leaves no gap: either shut_down() came
    // first and this start fails, or it comes later and its end() finds the pid.
    std::lock_guard guard(state_);
    pid_ = started->release();
    requests_ = std::move(requests.write);
    replies_ = std::move(replies.read);
    reader_ = std::make_unique<protocol::LineReader>(replies_.get());
    // The exit path came while it was being started: the caller ends it.
    if (shut_) return fail("the application is exiting");
  }
  // Read without state_, because this blocks until the helper writes or ends, and shut_down()
  // needs that lock to end it.
  auto first = reader_->next();
  if (!first || !*first) return fail("the update helper " + program_.string() + " ended before it said hello");
  auto hello = protocol::parse_message(**first);
  if (!hello) return fail("the update helper " + program_.string() + " did not say which protocol it speaks");
  return protocol::check_hello(*hello, program_.string());
}

void UpdateHelper::end(bool graceful) {
  std::lock_guard guard(state_);
  requests_.reset();  // a helper still running ends at the end of its input
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + ending_time;
    int status = 0;
    pid_t got = 0;
    // waitpid() gives 0 while the child still runs, so a graceful end looks every 10 ms for up to
    // 3 seconds. Otherwise the loop is skipped with got still 0, and the kill follows at once.
    while (graceful && (got = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (got != pid_) {
      ::kill(pid_, SIGKILL);
      // Waits for the killed child so that no zombie stays; a signal that interrupts the wait only
      // repeats it.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Once reaped, the number may be given to another process, so a second end() must not find it
    // here.
    pid_ = -1;
  }
  // Only after the helper is gone, so that it cannot be using the folders while they are removed.
  for (const auto& folder : scratch_) remove_left_scratch(folder);
  scratch_.clear();
}

Result<json> UpdateHelper::call(const json& request, const ProgressReport* report) {
  std::lock_guard one_at_a_time(calls_);
  bool running = false;
  {
    // The lock is dropped again before start(), which takes state_ itself; a std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard guard(state_);
    if (shut_) return fail("the application is exiting");
    running = pid_ > 0;
  }
  if (!running) {
    if (auto started = start(); !started) {
      end(false);
      return fail(started.error());
    }
  }
  int to = -1;
  {
    std::lock_guard guard(state_);
    to = requests_.get();
  }
  auto failed = [&](Error error) -> Result<json> {
    end(false);
    return fail(std::move(error));
  };
  if (to < 0) return failed(Error{"the application is exiting"});
  if (auto sent = protocol::write_message(to, request); !sent) return failed(sent.error());
  // One request may bring several messages: "scratch" and "progress" keep the loop going, "result"
  // and "error" end it, and anything else counts as a broken protocol.
  for (;;) {
    auto line = reader_->next();
    if (!line) return failed(line.error());
    if (!*line) return failed(Error{"the update helper " + program_.string() + " ended before it answered"});
    auto message = protocol::parse_message(**line);
    if (!message) return failed(message.error());
    if (auto it = message->find("result"); it != message->end()) return std::move(*it);
    // An answer, not a breakdown: this returns without failed(), so the helper keeps running and
    // can take the next request.
    if (auto it = message->find("error"); it != message->end())
      return fail(it->is_string() ? it->get<std::string>() : std::string("the update helper failed"));
    if (auto it = message->find("scratch"); it != message->end() && it->is_string()) {
      std::lock_guard guard(state_);
      // Kept until end(), even when the request succeeds. A folder the helper has removed by then
      // fails the lstat() and is passed over.
      scratch_.emplace_back(it->get<std::string>());
      continue;
    }
    if (auto it = message->find("progress"); it != message->end()) {
      auto progress = protocol::decode_progress(*it);
      if (!progress) return failed(progress.error());
      // Both tests are needed: most requests pass no report at all, and a caller may pass one that
      // holds no function.
      if (report && *report) (*report)(*progress);
      continue;
    }
    return failed(Error{"the update helper " + program_.string() + " sent a message of no known kind"});
  }
}

Result<std::optional<UpdateOffer>> UpdateHelper::check(const protocol::CheckRequest& request) {
  const json answer = TRY(call(protocol::encode(request), nullptr));
  if (answer.is_null()) return std::optional<UpdateOffer>{};
  return std::optional<UpdateOffer>(TRY(protocol::decode_offer(answer)));
}

Result<void> UpdateHelper::download(const UpdateOffer& offer) {
  TRY(call(json{{"request", "download"}, {"offer", protocol::encode(offer)}}, nullptr));
  return {};
}

Result<void> UpdateHelper::install() {
  TRY(call(json{{"request", "install"}}, nullptr));
  return {};
}

Result<void> UpdateHelper::download_and_install(const UpdateOffer& offer, const ProgressReport& report) {
  TRY(call(json{{"request", "download_and_install"}, {"offer", protocol::encode(offer)}}, &report));
  return {};
}

Result<void> UpdateHelper::discard() {
  TRY(call(json{{"request", "discard"}}, nullptr));
  return {};
}

void UpdateHelper::shut_down() {
  {
    std::lock_guard guard(state_);
    if (shut_) return;
    shut_ = true;
  }
  // Outside the block above, since end() locks state_ itself. shut_ is already set, so the
  // destructor's later call returns early.
  end(true);
}

}  // namespace quorvel::update
