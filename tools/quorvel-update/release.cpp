// release: lays out a release directory for static storage: the packages and
// their signatures under a folder named by the version (never changed once
// published), a chunk index and its region index beside each AppImage, and latest.json naming
// every platform entry, written last.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "inputs.hpp"
#include "publish.hpp"
#include "update/semver.hpp"
#include "url/url.hpp"

namespace quorvel::update_tool {
namespace {

namespace fs = std::filesystem;

// What a package's file name tells about it. Both strings go into the platform key of the manifest
// entry, and kind also decides whether run_release makes chunk and region indexes.
struct Named {
  std::string kind;  // appimage, deb, rpm
  std::string arch;  // x86_64, aarch64
};

// The names make-packages gives: NAME-VERSION-ARCH.AppImage,
// NAME_VERSION_DEBARCH.deb, NAME-VERSION-RELEASE.ARCH.rpm.
Result<Named> read_name(const std::string& name, const std::string& version) {
  // One accepted ending and how to find the version in front of it. The arch here is the
  // manifest's spelling, so a deb named amd64 still comes out as x86_64.
  struct Form {
    std::string_view kind, suffix, arch, before_version;
    bool release;  // a "-RELEASE" part after the version
  };
  static constexpr Form forms[] = {
      {"appimage", "-x86_64.AppImage", "x86_64", "-", false}, {"appimage", "-aarch64.AppImage", "aarch64", "-", false},
      {"deb", "_amd64.deb", "x86_64", "_", false},            {"deb", "_arm64.deb", "aarch64", "_", false},
      {"rpm", ".x86_64.rpm", "x86_64", "-", true},            {"rpm", ".aarch64.rpm", "aarch64", "-", true},
  };
  // The name is joined into the download URL without escaping, so only characters that need none
  // there are let through. A space, a slash or a percent sign ends in the "not a package name"
  // error below.
  const bool safe = std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+' || c == '~';
  });
  for (const auto& form : forms) {
    // No suffix in the table is the ending of another, so at most one form matches and their order
    // does not matter.
    if (!safe || !name.ends_with(form.suffix)) continue;
    std::string_view stem(name.data(), name.size() - form.suffix.size());
    // For version 1.2.0, app-1.2.0-3.x86_64.rpm has the stem app-1.2.0-3; cutting at the last dash
    // leaves app-1.2.0, which ends with the tail -1.2.0. With no dash the stem becomes empty and
    // fails the version test.
    if (form.release) {
      const auto dash = stem.rfind('-');
      stem = dash == std::string_view::npos ? std::string_view{} : stem.substr(0, dash);
    }
    const std::string tail = std::string(form.before_version) + version;
    // Equal sizes mean nothing stands before the separator: -1.2.0-x86_64.AppImage has a version
    // but no name, and is refused too.
    if (!stem.ends_with(tail) || stem.size() == tail.size())
      return fail(name + ": the file name does not say version " + version);
    return Named{std::string(form.kind), std::string(form.arch)};
  }
  return fail(name + ": not a package name this command knows (NAME-VERSION-ARCH.AppImage, "
                             "NAME_VERSION_ARCH.deb, NAME-VERSION-RELEASE.ARCH.rpm, with ARCH x86_64 or aarch64, "
                             "amd64 or arm64 for a deb)");
}

// False also when either file cannot be opened, so place then refuses instead of taking the
// existing file as equal.
bool same_contents(const fs::path& a, const fs::path& b) {
  auto x = MappedFile::open(a.string()), y = MappedFile::open(b.string());
  return x && y && std::ranges::equal(x->bytes(), y->bytes());
}

// Versioned files are immutable: one already there must be this one.
Result<void> place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::exists(to, ec)) {
    // Success without copying lets a release that stopped halfway be run again with the same
    // packages.
    if (same_contents(from, to)) return {};
    return fail(to.string() + " exists with other contents: a published file never changes");
  }
  const fs::path part = to.string() + ".part";
  // The copy goes to a side name first, so the final name never holds a partial file; a .part left
  // by an interrupted run is overwritten. rename returns nothing, hence the comma: its error code
  // becomes the value tested.
  if (!fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec) || (fs::rename(part, to, ec), ec)) {
    fs::remove(part);
    return fail(to.string() + ": " + ec.message());
  }
  return {};
}

int run_release(std::span<const std::string> args) {
  std::optional<std::string> version, base, out, notes, date, pubkey, rollout;
  std::vector<std::string> packages;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string>* option = arg == "--version"    ? &version
                                         : arg == "--base-url" ? &base
                                         : arg == "--out"      ? &out
                                         : arg == "--notes"    ? &notes
                                         : arg == "--date"     ? &date
                                         : arg == "--pubkey"   ? &pubkey
                                         : arg == "--rollout"  ? &rollout
                                                               : nullptr;
    if (option) {
      // Tests whether the option was already given, not its text, so a repeated option is a usage
      // error even if its first value was empty.
      if (i + 1 >= args.size() || *option) return usage_error();
      *option = args[++i];
    } else if (arg.starts_with("--")) {
      return usage_error();
    } else {
      packages.push_back(arg);
    }
  }
  if (!version || !base || !out || packages.empty()) return usage_error();
  std::optional<unsigned> share;
  if (rollout) {
    auto parsed = parse_rollout(*rollout);
    if (!parsed) return fail_with(parsed.error().message);
    share = *parsed;
  }
  auto parsed_version = update::parse_version(*version);
  if (!parsed_version) return fail_with("invalid version: " + parsed_version.error().message);
  // The parser's own rendering of the version names the folder, forms the URLs and must appear in
  // each file name.
  const std::string v = parsed_version->text();
  while (base->ends_with('/')) base->pop_back();
  // Trailing slashes are gone by now, so the joins below put exactly one slash between the parts.
  if (auto parsed = url::parse(*base + "/"); !parsed) return fail_with("invalid base URL: " + parsed.error().message);

  const fs::path dir = fs::path(*out) / v;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories returns false for a directory that already exists, so the error code is
  // what tells failure.
  if (ec) return fail_with(dir.string() + ": " + ec.message());

  std::vector<PlatformPackage> entries;
  for (const auto& path : packages) {
    const std::string name = fs::path(path).filename().string();
    // Packages are handled one at a time: a bad name here stops the run, but files of earlier
    // packages stay in the directory.
    auto named = read_name(name, v);
    if (!named) return fail_with(named.error().message);
    const std::string signature_file = path + ".minisig";
    // What the shell would refuse is not published.
    if (auto verified = verified_package(path, signature_file, pubkey); !verified)
      return fail_with(path + ": " + verified.error().message);
    auto signature = signature_text(signature_file);
    if (!signature) return fail_with(signature.error().message);
    for (const auto& [from, to] : {std::pair{path, name}, std::pair{signature_file, name + ".minisig"}})
      if (auto placed = place(from, dir / to); !placed) return fail_with(placed.error().message);

    const std::string url = *base + "/" + v + "/" + name;
    PlatformPackage entry{"linux-" + named->arch + "-" + named->kind, url, *signature, std::nullopt, std::nullopt};
    // Only an AppImage gets indexes; deb and rpm entries keep both URLs unset. Unlike the
    // packages, index files are rewritten on every run.
    if (named->kind == "appimage") {
      auto index = index_of_file(path);
      if (!index) return fail_with(index.error().message);
      if (auto written = write_atomically((dir / (name + ".chunks")).string(), *index); !written)
        return fail_with(written.error().message);
      entry.chunks = url + ".chunks";
      auto regions = regions_of_index(*index);
      if (!regions) return fail_with(path + ": " + regions.error().message);
      if (auto written = write_atomically((dir / (name + ".regions")).string(), *regions); !written)
        return fail_with(written.error().message);
      entry.regions = url + ".regions";
      // The AppImage is the shipped kind: programs that know no kind get it.
      PlatformPackage plain = entry;
      // An x86_64 AppImage is thus listed as linux-x86_64 and linux-x86_64-appimage. The copy is
      // taken after both index URLs are set, so the two entries differ only in key, and before
      // entry is moved from.
      plain.key = "linux-" + named->arch;
      entries.push_back(std::move(plain));
    }
    entries.push_back(std::move(entry));
  }

  // Any failure up to here returns with an earlier latest.json untouched, so clients reading it
  // are not pointed at an incomplete release.
  auto text = manifest_text({*version, notes, date, share}, entries);
  if (!text) return fail_with(text.error().message);
  text->push_back('\n');
  const fs::path latest = fs::path(*out) / "latest.json";
  if (auto written = write_atomically(latest.string(), std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
      !written)
    return fail_with(written.error().message);
  // Counts entries, not packages: one AppImage and one deb print 3.
  std::printf("%s: %zu platform entries for %s\n", latest.c_str(), entries.size(), v.c_str());
  return 0;
}

}  // namespace

QUORVEL_UPDATE_COMMAND(release, "release",
                       "release --version V --base-url URL --out DIR [--notes TEXT] [--date RFC3339] [--rollout PERCENT] "
                       "[--pubkey KEY] PACKAGE...",
                       run_release);

}  // namespace quorvel::update_tool
