// Input: JSON text for the manifest reader, and the same bytes as a version
// text. A version that parses must write back as the same text; a manifest
// that reads must choose entries without failing on its own invariants.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "update/manifest.hpp"
#include "update/platform.hpp"

using namespace quorvel::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto version = parse_version(text)) {
    if (version->text() != text) std::abort();
    if (compare(*version, *version) != 0) std::abort();
  }
  (void)encode_version(text);

  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return 0;
  auto manifest = read_manifest(std::move(document));
  if (!manifest) {
    if (manifest.error().message.empty()) std::abort();
    return 0;
  }
  auto again = parse_version(manifest->version.text());
  if (!again || compare(*again, manifest->version) != 0) std::abort();
  if (!manifest->platform_form && (!manifest->url || !manifest->signature)) std::abort();

  for (auto kind : {PackageKind::appimage, PackageKind::deb, PackageKind::unknown}) {
    auto entry = choose_entry(*manifest, std::nullopt, kind);
    if (!manifest->platform_form && !entry) std::abort();
    if (!entry && entry.error().message.empty()) std::abort();
  }
  for (const auto& [key, entry] : manifest->platforms) {
    auto chosen = choose_entry(*manifest, key, PackageKind::unknown);
    if (!chosen || chosen->signature != entry.signature) std::abort();
  }
  if (manifest->url)
    (void)expand_endpoint(*manifest->url, encode_version(manifest->version.text()), platform_word, arch_word(),
                          kind_word(PackageKind::appimage));
  return 0;
}
