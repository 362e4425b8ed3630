/*
 * Builds what gets published and reads each product back with the client's own readers before
 * handing it over. manifest_text does so for the manifest, index_of_file for a package's chunk
 * index, and regions_of_index for the region index derived from those chunk index bytes. These
 * functions only return text or bytes; write_atomically is the one that puts a file in place.
 */
#include "publish.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "update/delta/chunk_index.hpp"
#include "update/delta/region_index.hpp"
#include "update/delta/chunker.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "url/url.hpp"

namespace quorvel::update_tool {

Result<std::string> manifest_text(const ManifestFields& fields, const std::vector<PlatformPackage>& packages) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = fields.version;
  if (fields.notes) out["notes"] = *fields.notes;
  if (fields.date) out["pub_date"] = *fields.date;
  if (fields.rollout) out["rollout_percent"] = *fields.rollout;
  // This reference points into out, whose ordered object keeps its members in a vector. Adding
  // another top-level key after this line could move them and leave the reference dangling, so the
  // other fields are set first.
  auto& platforms = out["platforms"] = nlohmann::ordered_json::object();
  std::set<std::string> seen;
  for (const auto& p : packages) {
    // Without this check a second package with the same key would silently overwrite the first.
    if (!seen.insert(p.key).second) return fail("platform key `" + p.key + "` given twice");
    platforms[p.key] = {{"url", p.url}, {"signature", p.signature}};
    if (p.chunks) {
      // The reader drops an unusable index URL; the publisher hears of it.
      if (auto parsed = url::parse(*p.chunks); !parsed)
        return fail("chunk index URL of `" + p.key + "`: " + parsed.error().message);
      platforms[p.key]["chunks"] = *p.chunks;
    }
    if (p.regions) {
      if (!p.chunks) return fail("region index of `" + p.key + "` without a chunk index");
      if (auto parsed = url::parse(*p.regions); !parsed)
        return fail("region index URL of `" + p.key + "`: " + parsed.error().message);
      platforms[p.key]["regions"] = *p.regions;
    }
  }

  std::string text = out.dump(2);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  // The check runs on the JSON parsed back from text, so it covers the very string that is
  // returned.
  const auto manifest = TRY(update::read_manifest(std::move(document)));

  // The shell refuses a package whose signature names another version; one
  // that names none cannot be told from an older release.
  std::set<std::string_view> warned;
  // Warnings are held back until all packages have passed, so a run that fails prints only its
  // error.
  std::vector<std::string> warnings;
  for (const auto& p : packages) {
    auto comment = update::trusted_comment_of(p.signature);
    if (!comment) return fail("signature of `" + p.key + "`: " + comment.error().message);
    if (!update::signed_version(*comment)) {
      // Packages that share one signature are warned about once. The set holds views into
      // packages, which outlives it.
      if (!warned.insert(p.signature).second) continue;
      warnings.push_back("warning: the signature of `" + p.key +
                         "` names no version; sign with minisign -t \"version:" + manifest.version.text() +
                         " file:NAME\" so that it cannot be offered as another release");
      continue;
    }
    // The comparison uses the version as the manifest reader parsed it, not the raw field.
    if (auto same = update::check_signed_version(*comment, manifest.version.text()); !same)
      return fail("signature of `" + p.key + "`: " + same.error().message);
  }
  for (const auto& warning : warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  return text;
}

Result<unsigned> parse_rollout(const std::string& text) {
  // std::stoul would accept a sign or leading blanks and throw on a huge number; allowing one to
  // three digits rules out all of these. "007" gives 7, while "101" passes here and is refused by
  // the limit below.
  const bool digits = !text.empty() && text.size() <= 3 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoul(text) > 100) return fail("--rollout takes a percentage, a whole number from 0 to 100, not `" + text + "`");
  return static_cast<unsigned>(std::stoul(text));
}

Result<void> write_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  // The temporary file lies beside the target, so rename stays within one directory and swaps the
  // complete file in as one step. Readers see the old content or the new, never a part. A .part
  // file left by an interrupted run is truncated and reused.
  const std::string temporary = path + ".part";
  base::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) return fail(os_error(temporary, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Closing and unlinking may change errno, so it is saved first.
      const int err = errno;
      file.reset();
      ::unlink(temporary.c_str());
      return fail(os_error(temporary, err));
    }
    // write may take fewer bytes than asked; the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts, and a failure
  // there skips the rename. release() gives up ownership, which keeps the destructor from closing
  // the descriptor again.
  if (::close(file.release()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return fail(os_error(path, err));
  }
  return {};
}

// The file is cut once into chunks, and each chunk is cut again into fine ones while its bytes are
// at hand, so the package is never held here as a whole.
Result<std::vector<std::uint8_t>> index_of_file(const std::string& path) {
  namespace delta = update::delta;
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(os_error(path, errno));
  std::vector<delta::FineChunk> fine;
  auto chunks = delta::chunk_file(file.get(), delta::default_chunk_params, {},
                                  [&](std::uint64_t offset, std::span<const std::uint8_t> chunk) {
                                    // The chunk's offset is passed along because the span alone
                                    // does not tell where in the file it lies.
                                    auto cut = delta::fine_chunks(chunk, offset, delta::default_fine_params);
                                    fine.insert(fine.end(), cut.begin(), cut.end());
                                    return true;
                                  });
  file.reset();
  if (!chunks) return fail(path + ": " + chunks.error().message);
  const auto index =
      delta::make_index(std::move(*chunks), std::move(fine), delta::default_chunk_params, delta::default_fine_params);
  if (index.total_size == 0) return fail(path + ": an empty file has no chunk index");
  if (index.total_size > delta::max_indexed_size) return fail(path + ": too large for a chunk index");
  auto bytes = delta::write_index(index);
  // What a client would refuse is not written at all.
  if (auto read = delta::read_whole_index(bytes); !read) return fail(path + ": " + read.error().message);
  return bytes;
}

Result<std::vector<std::uint8_t>> regions_of_index(std::span<const std::uint8_t> index) {
  namespace delta = update::delta;
  const auto whole = TRY(delta::read_whole_index(index));
  auto bytes = delta::write_regions(whole);
  // What a client would refuse is not written at all.
  const auto chunks = TRY(delta::read_index_header(index));
  // The order matters: the region header is read against the chunk index header, and the regions
  // need both.
  const auto header = TRY(delta::read_region_header(bytes, chunks));
  TRY(delta::read_regions(header, chunks, bytes));
  return bytes;
}

std::string regions_path(const std::string& chunks) {
  constexpr std::string_view suffix = ".chunks";
  // "app.chunks" gives "app.regions" and "app.idx" gives "app.idx.regions". A name that is nothing
  // but ".chunks" keeps it and becomes ".chunks.regions", so the stem is never empty.
  if (chunks.ends_with(suffix) && chunks.size() > suffix.size())
    return chunks.substr(0, chunks.size() - suffix.size()) + ".regions";
  return chunks + ".regions";
}

}  // namespace quorvel::update_tool
