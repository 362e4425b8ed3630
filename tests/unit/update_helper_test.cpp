// The update helper and the shell's side of it: the built helper program
// spoken to over its pipes, and stand-ins (shell scripts) for helpers that
// speak another protocol, say nothing or hang.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "loopback_https.hpp"
#include "update/protocol.hpp"
#include "update/service/update_helper.hpp"

namespace quorvel::update {
namespace {

using testing::EnvScope;
using testing::LoopbackHttps;
using testing::ScratchDir;

const std::filesystem::path helper_program = QUORVEL_BINARY_DIR "/lib/Quorvel/update-helper";

std::filesystem::path script(const ScratchDir& dir, std::string_view name, std::string_view body) {
  const auto path = dir / std::string(name);
  testing::write_file(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
  return path;
}

// The running version is 0.2.5, so a manifest offering 0.3.0 is news and one offering 0.2.5 is
// not. The key here is a mere placeholder, enough for checks that stop at the offer;
// package_check() puts the real one in before anything is downloaded.
protocol::CheckRequest check_of(std::vector<std::string> endpoints, CertificateStore store,
                                std::filesystem::path program_file) {
  nlohmann::json updater = {{"endpoints", endpoints}, {"pubkey", "unused"}};
  return {.settings = read_settings(updater).value(),
          .running = "0.2.5",
          .product = "fenwold.quorvel",
          .start = {.certificates = std::move(store), .program_file = std::move(program_file),
                    .kind = PackageKind::appimage}};
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but was
// not waited for still counts as alive, so a false result also shows that it was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The helper program driven by hand: its hello, then one answer to each line.
class RawHelper {
 public:
  // The helper's ends of both pipes are locals and close when the constructor returns. This
  // process then holds just its own ends, so the helper's exit shows up as the end of from_, and
  // closing to_ ends the helper's input.
  RawHelper() {
    auto in = base::make_pipe().value();
    auto out = base::make_pipe().value();
    process_.emplace(base::spawn({.argv = {helper_program.string()},
                                  .fd_actions = {base::FdAction::dup(in.read.get(), 0),
                                                 base::FdAction::dup(out.write.get(), 1)},
                                  .close_other_fds = true})
                         .value());
    to_ = std::move(in.write);
    from_ = std::move(out.read);
    // The reader works on the raw descriptor, so from_ has to be in place first and has to outlive
    // it; reader_ is declared last and is therefore destroyed first.
    reader_.emplace(from_.get());
  }
  // A failed read or the end of the output gives a JSON null, and a line that does not parse gives
  // a discarded value instead of an exception. Neither equals an expected object, so the
  // comparison in the test fails with a message.
  nlohmann::json next() {
    auto line = reader_->next();
    if (!line || !*line) return nullptr;
    return nlohmann::json::parse(**line, nullptr, false);
  }
  // The caller supplies the newline. Requests are read by line, so without it the helper would go
  // on waiting for the rest while next() waits for the answer.
  nlohmann::json ask(std::string_view line) {
    EXPECT_EQ(::write(to_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return next();
  }
  // The end of its input ends it.
  int close_and_wait() {
    // Closing comes before waiting: the helper serves until its input ends, and the two processes
    // would otherwise wait for each other. The -2 keeps a failed wait apart from a clean exit with
    // 0.
    to_.reset();
    return process_->wait().value_or(-2);
  }

 private:
  std::optional<base::Process> process_;
  base::UniqueFd to_, from_;
  std::optional<protocol::LineReader> reader_;
};

TEST(UpdateHelperProtocol, TheHelperSaysItsProtocolAndRefusesWhatIsNoRequest) {
  RawHelper helper;
  // The hello has to be taken off the pipe first, or each later ask() would return the answer to
  // the line before it.
  EXPECT_EQ(helper.next(), protocol::hello());
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {R"({"request":"frobnicate"})", "unknown request: frobnicate"},
      {"not json", "an update helper message that is no JSON object"},
      {R"({"no":"request"})", "an update helper message that is no request"},
      {R"({"request":"install"})", "no downloaded update: download first"},
      {R"({"request":"download"})", "a request without an offer"},
  };
  for (const auto& c : cases) EXPECT_EQ(helper.ask(c.line + "\n"), (nlohmann::json{{"error", c.error}})) << c.line;
  // Still serving after all of them.
  EXPECT_EQ(helper.ask("{\"request\":\"discard\"}\n"), (nlohmann::json{{"result", nullptr}}));
  EXPECT_EQ(helper.close_and_wait(), 0);
}

TEST(UpdateHelperProtocol, AHelperOfAnotherProtocolOrNoneIsRefused) {
  ScratchDir dir;
  const struct {
    std::string name, body, error;
  } cases[] = {
      {"newer", "echo '{\"protocol\":2}'; exec cat >/dev/null\n", "speaks protocol 2; this program speaks 1"},
      {"older", "echo '{\"protocol\":0}'; exec cat >/dev/null\n", "speaks protocol 0; this program speaks 1"},
      {"unnumbered", "echo '{\"protocol\":\"1\"}'; exec cat >/dev/null\n", "did not say which protocol it speaks"},
      {"chatty", "echo 'hello there'; exec cat >/dev/null\n", "did not say which protocol it speaks"},
      {"silent", "exit 0\n", "ended before it said hello"},
  };
  for (const auto& c : cases) {
    const auto program = script(dir, c.name, c.body);
    UpdateHelper helper(program);
    auto offer = helper.check(check_of({"https://127.0.0.1:9/m.json"}, {}, dir / "app"));
    ASSERT_FALSE(offer) << c.name;
    EXPECT_EQ(offer.error().message, "the update helper " + program.string() + " " + c.error) << c.name;
  }
}

// The marker file beside the script tells the two runs apart. The first run finds none, says
// hello, reads one line, leaves the marker and kills itself; the second finds it and turns into
// the real helper.
TEST(UpdateHelperProtocol, AHelperThatDiesFailsTheRequestAndTheNextStartsAnother) {
  ScratchDir dir;
  // Says hello, then dies on its first request, once.
  const auto program = script(dir, "dies-once",
                              "if [ -e \"$0.died\" ]; then exec \"" + helper_program.string() +
                                  "\"; fi\necho '{\"protocol\":1}'; read line; touch \"$0.died\"; kill -SEGV $$\n");
  UpdateHelper helper(program);
  auto first = helper.discard();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "the update helper " + program.string() + " ended before it answered");
  // The second time it is the real helper.
  auto second = helper.discard();
  EXPECT_TRUE(second) << second.error().message;
}

// A helper that no longer reads: the request cannot be written, which fails
// the request and does not end this process (SIGPIPE).
TEST(UpdateHelperProtocol, AHelperThatStopsReadingFailsTheRequestOnly) {
  ScratchDir dir;
  // Input is closed before the hello is printed, so once the client has read the hello the pipe
  // has no reader left and the write fails each time. The sleep keeps the process alive, which
  // makes this a failed write and not an ended helper.
  const auto program = script(dir, "deaf", "exec 0<&-; echo '{\"protocol\":1}'; exec sleep 5\n");
  UpdateHelper helper(program);
  auto answer = helper.discard();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "cannot write to the update helper's pipe: Broken pipe");
}

// An ignored signal stays ignored across exec, so the sleep cannot be ended by SIGTERM and
// shut_down() has to go further. exec also keeps the pid, so the number the shell wrote is still
// that of the sleeping process.
TEST(UpdateHelperProtocol, AHelperThatHangsIsEndedOnTheExitPath) {
  ScratchDir dir;
  const auto pid_file = dir / "pid";
  const auto program =
      script(dir, "hangs", "echo $$ > '" + pid_file.string() + "'; echo '{\"protocol\":1}'; trap '' TERM; exec sleep 600\n");
  UpdateHelper helper(program);
  auto started = std::async(std::launch::async, [&] { return helper.discard(); });
  // The shell creates the file before echo fills it, so existence alone could still mean an empty
  // file and a throwing stoi.
  while (!std::filesystem::exists(pid_file) || testing::read_file(pid_file).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t pid = std::stoi(testing::read_file(pid_file));
  ASSERT_TRUE(alive(pid));
  // Called while the other thread is still inside discard(), so it must not wait for that request
  // to finish by itself.
  helper.shut_down();
  // The request waiting for it fails, and nothing is left running.
  auto answer = started.get();
  ASSERT_FALSE(answer);
  EXPECT_FALSE(alive(pid));
  // After shut_down() a request fails at once; it does not start another helper as it would after
  // a crash.
  auto after = helper.discard();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "the application is exiting");
}

// The key, the served files and the server are made once for the suite, and tests leave them
// unchanged. What a test may alter lies under "run", which SetUp() rebuilds each time.
class UpdateHelperClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    key_ = new testing::SigningKey(testing::SigningKey::make(*dir_, "release"));
    // An AppImage of this machine: the stand-in program with the AppImage
    // magic, and something of its own after it.
    std::string appimage = testing::read_file(QUORVEL_BINARY_DIR "/bin/appimage-stand-in");
    // Overwrites bytes 8 to 10 in place, so the rest of the program keeps its offsets. The
    // explicit length 3 states how many bytes are meant.
    appimage.replace(8, 3, std::string("AI\x02", 3));
    testing::write_file(*dir_ / "new.AppImage", appimage + "new version");
    testing::write_file(*dir_ / "package.json",
                        nlohmann::json{{"version", "0.3.0"},
                                       {"url", "https://127.0.0.1:0/files/new.AppImage"},
                                       {"signature", key_->sign_b64(*dir_ / "new.AppImage")}}
                            .dump());
    testing::write_file(*dir_ / "newer.json",
                        R"({"version": "0.3.0", "notes": "fixes", "url": "https://example.invalid/a", "signature": "c2ln"})");
    testing::write_file(*dir_ / "same.json",
                        R"({"version": "0.2.5", "url": "https://example.invalid/a", "signature": "c2ln"})");
    server_ = new LoopbackHttps(dir_->path());
    // The package's address names the server's port, known only now.
    auto manifest = nlohmann::json::parse(testing::read_file(*dir_ / "package.json"));
    // The signature covers the package file and not the manifest, so changing the address
    // afterwards leaves it valid.
    manifest["url"] = server_->url("/files/new.AppImage");
    testing::write_file(*dir_ / "package.json", manifest.dump());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete key_;
    delete dir_;
  }
  void SetUp() override {
    testing::isolate(env_);
    std::filesystem::remove_all(*dir_ / "run");
    std::filesystem::create_directories(*dir_ / "run" / "tmp");
    std::filesystem::create_directories(*dir_ / "run" / "apps");
    // Set before a test creates its helper, since a process gets its environment when it starts.
    // scratch() lists this same folder, which lets tests see a kept package without asking the
    // helper.
    env_.set("TMPDIR", (*dir_ / "run" / "tmp").string());
    env_.set("XDG_CACHE_HOME", (*dir_ / "run" / "cache").string());
    install_old();
  }
  // Its mode is the new one's.
  static void install_old() {
    testing::write_file(installed(), "the old version");
    ::chmod(installed().c_str(), 0755);
  }
  static std::filesystem::path installed() { return *dir_ / "run" / "apps" / "Quorvel.AppImage"; }
  static std::vector<std::string> scratch() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(*dir_ / "run" / "tmp"))
      names.push_back(entry.path().filename().string());
    return names;
  }
  protocol::CheckRequest package_check() const {
    auto request = check_of({server_->url("/files/package.json")}, server_->trusted(), installed());
    request.settings.pubkey = key_->pubkey_b64();
    return request;
  }

  static inline ScratchDir* dir_ = nullptr;
  static inline testing::SigningKey* key_ = nullptr;
  static inline LoopbackHttps* server_ = nullptr;
  EnvScope env_;
};

// The check runs in the helper, over real HTTPS with the store the request
// names, and its offer comes back whole.
TEST_F(UpdateHelperClient, ARequestIsAnsweredByTheHelper) {
  UpdateHelper helper(helper_program);
  auto none = helper.check(check_of({server_->url("/files/same.json")}, server_->trusted(), *dir_ / "app"));
  ASSERT_TRUE(none) << none.error().message;
  // The outer result says whether the check worked, the inner optional whether there is an update:
  // 0.2.5 offered to a running 0.2.5 is a success without an offer.
  EXPECT_FALSE(*none);

  auto offer = helper.check(check_of({server_->url("/files/newer.json")}, server_->trusted(), *dir_ / "app"));
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.3.0");
  EXPECT_EQ((*offer)->current_version, "0.2.5");
  EXPECT_EQ((*offer)->notes, "fixes");
  EXPECT_EQ((*offer)->download_url.href(), "https://example.invalid/a");
  EXPECT_EQ((*offer)->executable_path, *dir_ / "app");
  EXPECT_EQ((*offer)->kind, PackageKind::appimage);
  EXPECT_EQ((*offer)->request.certificates.file, server_->trusted().file);
  // The same offer through the protocol and back.
  EXPECT_EQ(protocol::encode(protocol::decode_offer(protocol::encode(**offer)).value()), protocol::encode(**offer));

  // The start state's failure is the check's.
  auto request = check_of({server_->url("/files/newer.json")}, server_->trusted(), {});
  // program_file holds either a path or an error. The manifest is the one that gave an offer
  // above, so the failure can only come from this field.
  request.start.program_file = fail("no executable");
  auto failed = helper.check(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no executable");
}

// The pages' way: the helper downloads and keeps the package, installs it
// when asked, or drops it.
TEST_F(UpdateHelperClient, AKeptPackageIsInstalledOrDiscarded) {
  UpdateHelper helper(helper_program);
  auto offer = helper.check(package_check());
  // An empty offer carries no error, so error() is read only when the check itself failed.
  ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error().message);

  ASSERT_TRUE(helper.download(**offer));
  EXPECT_EQ(scratch().size(), 1u);
  ASSERT_TRUE(helper.discard());
  EXPECT_TRUE(scratch().empty());
  // Discarding also forgets the package: an install now is refused and the installed file stays as
  // it was. The same offer can still be downloaded again below.
  auto nothing = helper.install();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "no downloaded update: download first");
  EXPECT_EQ(testing::read_file(installed()), "the old version");

  ASSERT_TRUE(helper.download(**offer));
  auto done = helper.install();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(testing::read_file(installed()), testing::read_file(*dir_ / "new.AppImage"));
  EXPECT_TRUE(scratch().empty());

  // A package kept when the helper's input ends goes with it.
  install_old();
  ASSERT_TRUE(helper.download(**offer));
  EXPECT_EQ(scratch().size(), 1u);
  helper.shut_down();
  EXPECT_TRUE(scratch().empty());
  EXPECT_EQ(testing::read_file(installed()), "the old version");
}

}  // namespace
}  // namespace quorvel::update
