#pragma once
// Test helpers for the update client's network side: a real HTTPS file server
// on loopback (tests/e2e/lib/serve-https.mjs as a child process, with a test
// CA made by openssl), a scratch directory, and minisign run for real.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "update/http.hpp"

namespace quorvel::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const unsigned n = (std::uint8_t(bytes[i]) << 16) | (rest == 2 ? std::uint8_t(bytes[i + 1]) << 8 : 0);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-unit-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs ARGV (searched in PATH) with the given extra environment entries, its
// output discarded, and returns its exit status, or -1 if it could not start.
inline int run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::pair<std::string, std::string>> environment;
  for (const auto& entry : extra_env) {
    const auto eq = entry.find('=');
    environment.emplace_back(entry.substr(0, eq), eq == std::string::npos ? std::string() : entry.substr(eq + 1));
  }
  // Only the exit status matters; minisign's chatter would just fill the log.
  auto child = base::spawn({.argv = argv,
                            .environment = std::move(environment),
                            .fd_actions = {base::FdAction::open(1, "/dev/null", O_WRONLY)}});
  if (!child) return -1;
  auto status = child->wait();
  return status ? *status : -1;
}

// A minisign key pair without a password, made by the real tool.
struct SigningKey {
  std::filesystem::path public_file, secret_file;

  static SigningKey make(const ScratchDir& dir, std::string_view name) {
    SigningKey key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
    EXPECT_EQ(run({"minisign", "-G", "-W", "-f", "-p", key.public_file, "-s", key.secret_file}), 0);
    return key;
  }
  // base64 of the public key file, the form of the update settings.
  std::string pubkey_b64() const { return base64(read_file(public_file)); }
  // base64 of the signature file of FILE. LEGACY signs the bytes themselves.
  std::string sign_b64(const std::filesystem::path& file, bool legacy = false,
                       const std::string& trusted_comment = "test package") const {
    std::vector<std::string> argv = {"minisign", "-S", "-s", secret_file, "-m", file, "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    EXPECT_EQ(run(argv), 0);
    return base64(read_file(file.string() + ".minisig"));
  }
};

// node serve-https.mjs DIR, ended by closing its standard input.
class LoopbackHttps {
 public:
  explicit LoopbackHttps(const std::filesystem::path& dir) : dir_(dir) {
    auto to_child = base::make_pipe();
    auto from_child = base::make_pipe();
    if (!to_child || !from_child) throw std::runtime_error("pipe failed");
    const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/tests/e2e/lib/serve-https.mjs";
    auto started = base::spawn({.argv = {"node", script, dir.string()},
                                .fd_actions = {base::FdAction::dup(to_child->read.get(), 0),
                                               base::FdAction::dup(from_child->write.get(), 1)}});
    if (!started) throw std::runtime_error("cannot start node: " + started.error().message);
    server_.emplace(std::move(*started));
    to_child->read.reset();
    from_child->write.reset();
    stdin_ = std::move(to_child->write);
    std::string line;
    char c = 0;
    while (read(from_child->read.get(), &c, 1) == 1 && c != '\n') line += c;
    auto ready = nlohmann::json::parse(line, nullptr, false);
    if (!ready.is_object()) throw std::runtime_error("the test server did not start: " + line);
    port_ = ready.at("port").get<std::uint16_t>();
    ca_file_ = ready.at("ca").get<std::string>();
  }
  // End of input ends the server; the process is waited for.
  ~LoopbackHttps() {
    stdin_.reset();
    server_.reset();
  }
  LoopbackHttps(const LoopbackHttps&) = delete;
  LoopbackHttps& operator=(const LoopbackHttps&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  // A certificate store that trusts the test CA alone.
  update::CertificateStore trusted() const { return {ca_file_, std::nullopt}; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The requests seen so far, oldest first: {method, url, headers}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(dir_ / "requests.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::optional<base::Process> server_;
  base::UniqueFd stdin_;
  std::uint16_t port_ = 0;
  std::string ca_file_;
};

// Sets or unsets environment variables for one scope and puts them back.
class EnvScope {
 public:
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// No proxy from the outside world. (Requests trust what their options name:
// LoopbackHttps::trusted().)
inline void isolate(EnvScope& env) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.set(name, std::nullopt);
}

}  // namespace quorvel::testing
