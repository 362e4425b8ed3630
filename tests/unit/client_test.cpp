// What the update client does with the caller's settings and the process
// environment, against a real HTTPS server on loopback.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback_https.hpp"
#include "update/client.hpp"
#include "update/settings.hpp"
#include "base/start.hpp"

namespace quorvel::update {
namespace {

using testing::EnvScope;
using testing::LoopbackHttps;
using testing::ScratchDir;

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
    server_ = new LoopbackHttps(dir_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override { testing::isolate(env_, *server_); }

  static inline ScratchDir* dir_ = nullptr;
  static inline LoopbackHttps* server_ = nullptr;
  EnvScope env_;
};

TEST_F(UpdateClientCheck, RefusesAnEmptyEndpointList) {
  auto client = UpdateClient::obtain(UpdateSettings{}, running("0.2.5"));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message, "Updater does not have any endpoints set.");
}

TEST_F(UpdateClientCheck, SetsTheCertificateStoreOnlyWhenUnset) {
  struct Case {
    std::optional<std::string> file, dir;
  } cases[] = {{std::nullopt, std::nullopt}, {"/srv/ca.pem", std::nullopt}, {std::nullopt, "/srv/certs"}, {"/a", "/b"}};
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(closed_port()) + "/m.json";
  for (const auto& c : cases) {
    env_.set("SSL_CERT_FILE", c.file);
    env_.set("SSL_CERT_DIR", c.dir);
    auto client = UpdateClient::obtain(settings_for({endpoint}), running("0.2.5"));
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->check());  // nothing listens there
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), c.file.value_or("/etc/ssl/certs/ca-certificates.crt").c_str());
    EXPECT_STREQ(std::getenv("SSL_CERT_DIR"), c.dir.value_or("/etc/ssl/certs").c_str());
  }
}

TEST_F(UpdateClientCheck, CarriesCallerSettingsIntoRequestAndOffer) {
  CallerSettings caller;
  caller.headers = {{"ACCEPT", "application/vnd.quorvel+json"}, {"X-Channel", "beta"}};
  caller.timeout = std::chrono::seconds(20);
  caller.no_proxy = true;
  auto client = UpdateClient::obtain(settings_for({server_->url("/files/newer.json")}), running("0.2.5"), caller);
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
  EXPECT_EQ(offer.manifest.at("signature"), "c2ln");
}

TEST_F(UpdateClientCheck, TimeOutMovesOnToTheNextEndpoint) {
  CallerSettings caller;
  caller.timeout = std::chrono::milliseconds(300);
  auto client = UpdateClient::obtain(
      settings_for({server_->url("/delay/5000/files/newer.json"), server_->url("/files/same.json")}), running("0.2.5"),
      caller);
  ASSERT_TRUE(client);
  auto checked = client->check();
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_FALSE(checked->has_value());  // the second endpoint's manifest, not newer
}

TEST_F(UpdateClientCheck, VersionComparatorDecides) {
  CallerSettings caller;
  caller.version_comparator = [](const Version& current, const Manifest& manifest) {
    return manifest.version == current;  // a reinstall of the same version
  };
  auto client = UpdateClient::obtain(settings_for({server_->url("/files/same.json")}), running("0.2.5"), caller);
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
    CallerSettings caller;
    caller.proxy = c.proxy;
    caller.no_proxy = c.no_proxy;
    const std::size_t before = server_->requests().size();
    auto client = UpdateClient::obtain(settings_for({server_->url("/files/newer.json")}), running("0.2.5"), caller);
    ASSERT_TRUE(client);
    auto checked = client->check();
    EXPECT_EQ(checked.has_value(), c.ok) << (checked ? "" : checked.error().message);
    EXPECT_EQ(server_->requests().size() - before, c.requests);
  }
}

// The executable path is what it was at start: APPIMAGE from the initial
// environment, else the canonical executable; later changes do not count.
}  // namespace
}  // namespace quorvel::update
