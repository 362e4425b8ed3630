#pragma once
// The update manifest: reading and validating it, choosing the entry for this
// program, and expanding endpoint placeholders.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "update/package_kind.hpp"
#include "update/semver.hpp"
#include "url/url.hpp"

namespace quorvel::update {

struct PlatformEntry {
  url::Url url;
  std::string signature;
  // The package's chunk index ("chunks"), for a download of the changed parts
  // only. Optional; a value that is not an absolute URL is dropped.
  std::optional<url::Url> chunks;
  // The top level of that index ("regions"), read before it so that only
  // the chunk records of what changed are fetched. The same rules.
  std::optional<url::Url> regions;
};

struct Manifest {
  Version version;  // leading "v"s already removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 text as given, validated
  std::map<std::string, PlatformEntry, std::less<>> platforms;
  bool platform_form = false;  // "platforms" present and not null
  // Top level: required in the flat form, only validated in the platform form.
  std::optional<url::Url> url;
  std::optional<std::string> signature;
  // "rollout_percent": the share of installations (0-100) offered this
  // version; all of them when absent.
  unsigned rollout_percent = 100;
  nlohmann::json document;  // as received
};

// Real manifests are a few KiB. A larger body, or one nested deeper, is not
// read at all: it fails its endpoint like an invalid manifest.
inline constexpr std::size_t manifest_ceiling = std::size_t{1} << 20;
inline constexpr std::size_t manifest_depth_limit = 64;

// True when the JSON text opens more than LIMIT arrays and objects inside one
// another (brackets within strings do not count).
bool nested_deeper_than(std::string_view json_text, std::size_t limit);

Result<Manifest> read_manifest(nlohmann::json document);

// platform-arch-kind (only for a recognized kind), then platform-arch.
std::vector<std::string> candidate_keys(PackageKind kind);

// With a target, that key alone is looked up.
Result<PlatformEntry> choose_entry(const Manifest& manifest, std::optional<std::string_view> target,
                                   PackageKind kind);

// Percent-encodes C0 controls, '+', DEL and every byte >= 0x80.
std::string encode_version(std::string_view version_text);

// Replaces the placeholders in the endpoint's href (percent-encoded braces
// first, then literal ones) and parses the result as an absolute URL.
Result<url::Url> expand_endpoint(const url::Url& endpoint, std::string_view encoded_version,
                                 std::string_view target_word, std::string_view arch,
                                 std::string_view kind_word);

}  // namespace quorvel::update
