// The configuration built into the default build: what the shipped program
// asks, trusts and says it is.

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/app_config.hpp"

namespace {

// Returns the decoded bytes, or an empty vector on failure, so callers see bad input as a wrong
// size. A buffer as long as the text is enough, since four characters give at most three bytes.
// With no ignore list and no end pointer, sodium also fails on a stray or trailing character.
std::vector<unsigned char> decode_base64(const std::string& text, int variant) {
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr, variant) != 0)
    return {};
  out.resize(len);
  return out;
}

TEST(BuiltInConfiguration, IdentityUpdateSettingsAndPackageInformation) {
  auto context = quorvel::config::generate_context();
  ASSERT_TRUE(context) << context.error().message;
  const auto& config = context->config;
  // With a single service configured, the updater checked below is the whole list.
  ASSERT_EQ(config.services.size(), 1u);
  const nlohmann::json* updater = config.service("updater");
  ASSERT_NE(updater, nullptr);
  ASSERT_TRUE((*updater)["pubkey"].is_string());
  const std::string pubkey = (*updater)["pubkey"];
  // The json object iterates its keys in sorted order, so the names compare with a fixed array,
  // and a setting added to the updater fails its row.
  nlohmann::json setting_names = nlohmann::json::array();
  for (const auto& [name, value] : updater->items()) setting_names.push_back(name);

  // Both sides are held as json so that strings, booleans, numbers and arrays go through one
  // comparison loop.
  struct Row {
    const char* what;
    nlohmann::json actual;
    nlohmann::json expected;
  } rows[] = {
      {"product name", config.product_name, "Quorvel"},
      {"version", config.version, "0.2.5"},
      {"identifier", config.identifier, "fenwold.quorvel"},
      {"development address", config.dev_url, "http://localhost:41777/"},
      {"front-end folder", config.frontend_dist, "../dist"},
      {"global script", config.with_global_script, false},
      {"update endpoints", (*updater)["endpoints"],
       nlohmann::json::array({"https://storage.googleapis.com/quorvel-installers/updates/latest.json"})},
      {"update setting names", setting_names, nlohmann::json::array({"endpoints", "pubkey"})},
      {"public key length", pubkey.size(), 152},
      {"package name", context->package.name, "Quorvel"},
      {"package version", context->package.version, "0.2.5"},
      {"package authors", context->package.authors, "you"},
      {"package package name", context->package.package_name, "app"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected) << row.what;
  EXPECT_FALSE(context->package.description.empty());

  // sodium_init gives 0 the first time, 1 when it has already run and -1 on failure, hence the
  // test for not negative.
  ASSERT_EQ(sodium_init() >= 0, true);
  // 114 bytes are 38 groups of three, which encode to exactly the 152 characters checked above, so
  // no padding arises.
  const auto file = decode_base64(pubkey, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  ASSERT_EQ(file.size(), 114u);
  const std::string text(file.begin(), file.end());
  EXPECT_EQ(text.substr(0, 57), "untrusted comment: minisign public key: 27585F042F78B3FA\n");
  EXPECT_EQ(text.back(), '\n');
  // 56 characters decode to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  const auto key = decode_base64(text.substr(57, 56), sodium_base64_VARIANT_ORIGINAL);
  ASSERT_EQ(key.size(), 42u);
  // Algorithm "Ed", then the key id in little-endian order, then the key.
  const std::vector<unsigned char> head(key.begin(), key.begin() + 10);
  EXPECT_EQ(head, (std::vector<unsigned char>{'E', 'd', 0xFA, 0xB3, 0x78, 0x2F, 0x04, 0x5F, 0x58, 0x27}));

  // The built-in key is the publisher's file, every byte of it: the 32 key
  // bytes are what every future update is checked against.
  std::ifstream in(QUORVEL_SOURCE_DIR "/config/keys/quorvel-release.pub", std::ios::binary);
  ASSERT_TRUE(in) << "config/keys/quorvel-release.pub";
  const std::string shipped{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, shipped);
  const std::size_t line = shipped.find('\n');
  // Without a newline, line + 1 would wrap to 0 and the comment would be decoded as the key.
  ASSERT_NE(line, std::string::npos);
  const auto shipped_key = decode_base64(shipped.substr(line + 1, 56), sodium_base64_VARIANT_ORIGINAL);
  ASSERT_EQ(shipped_key.size(), 42u);
  EXPECT_EQ(std::vector<unsigned char>(key.begin() + 10, key.end()),
            std::vector<unsigned char>(shipped_key.begin() + 10, shipped_key.end()));
}

}  // namespace
