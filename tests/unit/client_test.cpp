// What the update client does with the caller's settings and the process
// environment, against a real HTTPS server on loopback.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback_https.hpp"
#include "update/client.hpp"
#include "update/log.hpp"
#include "update/settings.hpp"
#include "base/env.hpp"
#include "base/start.hpp"

namespace quorvel::update {
namespace {

using testing::EnvScope;
using testing::LoopbackHttps;
using testing::ScratchDir;

// Goes through read_settings, so the settings have passed the same parsing as a real
// configuration. The key is plain text because the tests here only check for updates and verify no
// signature. A parse failure is recorded by EXPECT, since ASSERT cannot be used in a function that
// returns a value, and the caller then gets empty settings.
UpdateSettings settings_for(std::initializer_list<std::string> endpoints) {
  nlohmann::json updater = {{"endpoints", endpoints}, {"pubkey", "unused"}};
  auto settings = read_settings(updater);
  EXPECT_TRUE(settings) << settings.error().message;
  return settings ? *settings : UpdateSettings{};
}

Version running(std::string_view text) {
  auto v = parse_version(text);
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : Version{};
}

// A loopback port where nothing listens.
std::uint16_t closed_port() {
  // Port 0, left by the zeroed address, makes the kernel pick a free port, and getsockname reads
  // back which one. The socket is bound but never put into listening, and closing it gives the
  // number up, so a later connection to it is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class UpdateClientCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    testing::write_file(*dir_ / "newer.json",
                        R"({"version": "0.3.0", "url": "https://example.invalid/a", "signature": "c2ln"})");
    testing::write_file(*dir_ / "same.json",
                        R"({"version": "0.2.5", "url": "https://example.invalid/a", "signature": "c2ln"})");
    // Valid manifests of a newer version that are too big or too deep to be
    // read at all.
    std::string big = R"({"version": "0.4.0", "url": "https://example.invalid/a", "signature": "c2ln"})";
    big.insert(1, manifest_ceiling + 1 - big.size(), ' ');
    testing::write_file(*dir_ / "big.json", big);
    const std::size_t levels = manifest_depth_limit + 1;
    testing::write_file(*dir_ / "deep.json",
                        R"({"version": "0.4.0", "url": "https://example.invalid/a", "signature": "c2ln", "x": )" +
                            std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}");
    for (const char* share : {"0", "44", "45", "100", "150"})
      testing::write_file(*dir_ / ("rollout-" + std::string(share) + ".json"),
                          R"({"version": "0.3.0", "rollout_percent": )" + std::string(share) +
                              R"(, "url": "https://example.invalid/a", "signature": "c2ln"})");
    testing::write_file(*dir_ / "machine-id", std::string(machine_id) + "\n");
    // A valid manifest of a newer version followed by a NUL and what is no
    // JSON; and one with a NUL inside a string.
    const std::string valid = R"({"version": "0.4.0", "url": "https://example.invalid/a", "signature": "c2ln"})";
    testing::write_file(*dir_ / "nul-after.json", valid + std::string(1, '\0') + "{{{{ not json");
    testing::write_file(*dir_ / "nul-inside.json", R"({"version": "0.4.0", "notes": "a)" + std::string(1, '\0') +
                                                       R"(b", "url": "https://example.invalid/a", "signature": "c2ln"})");
    server_ = new LoopbackHttps(dir_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override { testing::isolate(env_); }

  // Caller settings whose requests trust the test CA.
  static CallerSettings trusting() {
    // Needs server_, so it can be called only between the suite's setup and its teardown.
    CallerSettings caller;
    caller.certificates = server_->trusted();
    return caller;
  }

  // Its bucket for 0.3.0 is 44 (rollout_test.cpp).
  static constexpr std::string_view machine_id = "0123456789abcdef0123456789abcdef";
  // Static because the suite's setup and teardown are static functions, and pointers so that
  // construction waits until the setup runs.
  static inline ScratchDir* dir_ = nullptr;
  static inline LoopbackHttps* server_ = nullptr;
  EnvScope env_;
};

TEST_F(UpdateClientCheck, RefusesAnEmptyEndpointList) {
  auto client = UpdateClient::obtain(UpdateSettings{}, running("0.2.5"), capture_start_state());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message, "Updater does not have any endpoints set.");
}

// The check reads the certificate store taken at start and writes nothing:
// other threads may be reading the environment meanwhile.
TEST_F(UpdateClientCheck, LeavesTheEnvironmentAlone) {
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(closed_port()) + "/m.json";
  env_.set("SSL_CERT_FILE", std::nullopt);
  env_.set("SSL_CERT_DIR", std::nullopt);
  auto client = UpdateClient::obtain(settings_for({endpoint}), running("0.2.5"), capture_start_state());
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->check());  // nothing listens there
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
  EXPECT_EQ(std::getenv("SSL_CERT_DIR"), nullptr);
}

TEST_F(UpdateClientCheck, OversizeOrDeepManifestFailsItsEndpoint) {
  const std::string too_large = "is larger than 1024 KiB";
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"/files/big.json", too_large},    // a declared length above the ceiling
      {"/chunked/big.json", too_large},  // no length: the body grows past it
      {"/endless/%5B%7B%7D%2C", too_large},
      {"/files/deep.json", "is nested more than 64 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Alone, it is the check's failure.
    auto alone = UpdateClient::obtain(settings_for({server_->url(c.path)}), running("0.2.5"), capture_start_state(), trusting());
    ASSERT_TRUE(alone);
    auto failed = alone->check();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find(c.message), std::string::npos) << failed.error().message;
    // Before another endpoint, that one is asked and its manifest used.
    auto client = UpdateClient::obtain(settings_for({server_->url(c.path), server_->url("/files/newer.json")}),
                                       running("0.2.5"), capture_start_state(), trusting());
    ASSERT_TRUE(client);
    auto checked = client->check();
    ASSERT_TRUE(checked) << checked.error().message;
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ((*checked)->version, "0.3.0");
  }
}

// A body with a NUL byte is not one JSON value: like any body that is not
// JSON, it ends the check, and nothing after the NUL is taken for the end.
TEST_F(UpdateClientCheck, ABodyWithANulByteIsNoManifest) {
  for (const char* path : {"/files/nul-after.json", "/chunked/nul-after.json", "/files/nul-inside.json"}) {
    SCOPED_TRACE(path);
    auto client = UpdateClient::obtain(settings_for({server_->url(path), server_->url("/files/newer.json")}),
                                       running("0.2.5"), capture_start_state(), trusting());
    ASSERT_TRUE(client);
    auto checked = client->check();
    ASSERT_FALSE(checked) << "taken as a manifest of " << (checked && *checked ? (*checked)->version : "nothing");
    EXPECT_NE(checked.error().message.find("NUL byte"), std::string::npos) << checked.error().message;
  }
}

TEST_F(UpdateClientCheck, CarriesCallerSettingsIntoRequestAndOffer) {
  CallerSettings caller = trusting();
  caller.headers = {{"ACCEPT", "application/vnd.quorvel+json"}, {"X-Channel", "beta"}};
  caller.timeout = std::chrono::seconds(20);
  caller.no_proxy = true;
  auto client = UpdateClient::obtain(settings_for({server_->url("/files/newer.json")}), running("0.2.5"), capture_start_state(), caller);
  ASSERT_TRUE(client);
  auto checked = client->check();
  ASSERT_TRUE(checked) << checked.error().message;
  ASSERT_TRUE(checked->has_value());
  const UpdateOffer& offer = **checked;

  const auto headers = server_->requests().back().at("headers");
  EXPECT_EQ(headers.at("accept"), "application/vnd.quorvel+json");
  EXPECT_EQ(headers.at("x-channel"), "beta");

  EXPECT_EQ(offer.request.headers, caller.headers);
  EXPECT_FALSE(offer.request.timeout);
  EXPECT_TRUE(offer.request.no_proxy);
  EXPECT_EQ(offer.executable_path, *base::start_snapshot().program_file());
  EXPECT_EQ(offer.settings.pubkey, "unused");
  EXPECT_EQ(offer.request.certificates.file, server_->trusted().file);
  // The shipped limits on a transfer that does not move.
  EXPECT_EQ(offer.request.connect_time, connect_time_limit);
  EXPECT_EQ(offer.request.stall_time, stalled_transfer_time);
  EXPECT_EQ(offer.request.rate_floor, slow_transfer_floor);
  EXPECT_EQ(offer.manifest.at("signature"), "c2ln");
}

TEST_F(UpdateClientCheck, TimeOutMovesOnToTheNextEndpoint) {
  CallerSettings caller = trusting();
  caller.timeout = std::chrono::milliseconds(300);
  auto client = UpdateClient::obtain(
      settings_for({server_->url("/delay/5000/files/newer.json"), server_->url("/files/same.json")}), running("0.2.5"), capture_start_state(),
      caller);
  ASSERT_TRUE(client);
  auto checked = client->check();
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_FALSE(checked->has_value());  // the second endpoint's manifest, not newer
}

TEST_F(UpdateClientCheck, VersionComparatorDecides) {
  CallerSettings caller = trusting();
  caller.version_comparator = [](const Version& current, const Manifest& manifest) {
    return manifest.version == current;  // a reinstall of the same version
  };
  auto client = UpdateClient::obtain(settings_for({server_->url("/files/same.json")}), running("0.2.5"), capture_start_state(), caller);
  ASSERT_TRUE(client);
  auto checked = client->check();
  ASSERT_TRUE(checked) << checked.error().message;
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->version, "0.2.5");
}

TEST_F(UpdateClientCheck, Proxies) {
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    const char* name;
    std::optional<std::string> env_proxy;
    std::optional<std::string> proxy;
    bool no_proxy;
    bool ok;
    std::size_t requests;  // seen by the server
  } cases[] = {
      {"environment proxy used", dead_proxy, std::nullopt, false, false, 0},
      {"no proxy wins over the environment", dead_proxy, std::nullopt, true, true, 1},
      {"no proxy wins over the caller's", std::nullopt, dead_proxy, true, true, 1},
      {"caller's proxy used", std::nullopt, dead_proxy, false, false, 0},
      {"caller's proxy unusable: fails before asking", std::nullopt, "ftp://127.0.0.1:1", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("HTTPS_PROXY", c.env_proxy);
    env_.set("https_proxy", c.env_proxy);
    CallerSettings caller = trusting();
    caller.proxy = c.proxy;
    caller.no_proxy = c.no_proxy;
    const std::size_t before = server_->requests().size();
    auto client = UpdateClient::obtain(settings_for({server_->url("/files/newer.json")}), running("0.2.5"), capture_start_state(), caller);
    ASSERT_TRUE(client);
    auto checked = client->check();
    EXPECT_EQ(checked.has_value(), c.ok) << (checked ? "" : checked.error().message);
    EXPECT_EQ(server_->requests().size() - before, c.requests);
  }
}

// A staged rollout offers the version to a machine whose bucket is below the
// share, to every machine at 100 %, and to one without an identity only then;
// the identity is not sent. A share out of range refuses the manifest.
TEST_F(UpdateClientCheck, StagedRollout) {
  const std::filesystem::path known = *dir_ / "machine-id", missing = *dir_ / "no-machine-id";
  struct Case {
    std::vector<std::string> files;
    std::filesystem::path identity;
    bool offer;
  } cases[] = {
      {{"rollout-0.json"}, known, false},
      {{"rollout-44.json"}, known, false},
      {{"rollout-45.json"}, known, true},
      {{"rollout-100.json"}, known, true},
      {{"rollout-45.json"}, missing, false},
      {{"rollout-100.json"}, missing, true},
      {{"newer.json"}, missing, true},
      {{"rollout-150.json", "newer.json"}, missing, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front() + " " + c.identity.filename().string());
    CallerSettings caller = trusting();
    caller.rollout = {"fenwold.quorvel", {c.identity}};
    const auto before = server_->requests();
    UpdateSettings settings;
    for (const auto& file : c.files) settings.endpoints.push_back(*url::parse(server_->url("/files/" + file)));
    settings.pubkey = "unused";
    auto client = UpdateClient::obtain(settings, running("0.2.5"), capture_start_state(), caller);
    ASSERT_TRUE(client);
    auto checked = client->check();
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->has_value(), c.offer);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size() - before.size(), c.files.size());
    for (std::size_t i = before.size(); i < requests.size(); ++i)
      EXPECT_EQ(requests[i].dump().find(machine_id), std::string::npos) << requests[i].dump();
  }
  auto alone = UpdateClient::obtain(settings_for({server_->url("/files/rollout-150.json")}), running("0.2.5"), capture_start_state(), trusting());
  ASSERT_TRUE(alone);
  auto refused = alone->check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid value for `rollout_percent`: expected an integer from 0 to 100, found 150");
}

// The certificate store captured is the environment's, each variable that is
// unset the first well-known place that exists; the environment itself is
// left as it was, so that what the program starts inherits the user's.
TEST(StartStateCertificates, IsTheEnvironmentAtStartWhichStaysAsItWas) {
  std::optional<std::string> file, dir;
  std::ifstream environ_file("/proc/self/environ", std::ios::binary);
  for (std::string entry; std::getline(environ_file, entry, '\0');) {
    if (entry.starts_with("SSL_CERT_FILE=") && !file) file = entry.substr(14);
    if (entry.starts_with("SSL_CERT_DIR=") && !dir) dir = entry.substr(13);
  }
  const auto store = capture_start_state().certificates;
  // This machine is a Debian one.
  EXPECT_EQ(store.file, std::filesystem::path(file.value_or("/etc/ssl/certs/ca-certificates.crt")));
  EXPECT_EQ(store.directory, std::filesystem::path(dir.value_or("/etc/ssl/certs")));
  EXPECT_EQ(base::env("SSL_CERT_FILE"), file);
  EXPECT_EQ(base::env("SSL_CERT_DIR"), dir);
}

TEST(StartStateCertificates, EitherVariableSetOrUnset) {
  const auto self = std::filesystem::canonical("/proc/self/exe").string();
  const std::vector<std::vector<std::string>> settings = {
      {}, {"SSL_CERT_FILE=/srv/ca.pem"}, {"SSL_CERT_DIR=/srv/certs"}, {"SSL_CERT_FILE=/a", "SSL_CERT_DIR=/b"}};
  for (const auto& set : settings) {
    std::vector<std::string> argv = {"env", "-u", "SSL_CERT_FILE", "-u", "SSL_CERT_DIR"};
    argv.insert(argv.end(), set.begin(), set.end());
    argv.insert(argv.end(), {self, "--gtest_filter=StartStateCertificates.IsTheEnvironmentAtStartWhichStaysAsItWas"});
    EXPECT_EQ(testing::run(argv), 0) << (set.empty() ? "both unset" : set.front());
  }
}

// The update task's debug log is on when QUORVEL_UPDATE_LOG was set at the
// start (neither empty nor 0), whatever the environment says later; off, it
// writes nothing.
// The switch is what the environment said when the program captured its
// start state; what the variable says later changes nothing.
TEST(UpdateLogAtStart, OnlyWhenSetAndNotEmptyOrZero) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const auto& c : cases) {
    const std::string what = c.value ? "QUORVEL_UPDATE_LOG=" + *c.value : "unset";
    EnvScope env;
    env.set("QUORVEL_UPDATE_LOG", c.value);
    const StartState state = capture_start_state();
    EXPECT_EQ(state.log, c.on) << what;
    env.set("QUORVEL_UPDATE_LOG", std::string(c.on ? "0" : "1"));
    switch_log(state.log);
    ::testing::internal::CaptureStderr();
    log_event("one event\nin one line");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.on ? "[update] one event in one line\n" : "") << what;
  }
  switch_log(false);
}

}  // namespace
}  // namespace quorvel::update
