// The package download and its signature check, against a real HTTPS file
// server on loopback and signatures made by minisign.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "loopback_https.hpp"
#include "update/client.hpp"
#include "update/delta/chunk_index.hpp"
#include "update/download.hpp"
#include "url/url.hpp"

namespace quorvel::update {
namespace {

using testing::EnvScope;
using testing::LoopbackHttps;
using testing::ScratchDir;
using testing::SigningKey;

// Each byte is worked out from its index alone, so the content is the same on every run and a
// shorter package is a prefix of a longer one.
std::string package_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

// Keys, package, signature and server are made once for the suite and shared through static
// pointers, while the "run" folder is built afresh for each test. Tests therefore count requests
// from a mark instead of from zero, as the server's list keeps growing.
class PackageDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    key_ = new SigningKey(SigningKey::make(*dir_, "release"));
    other_key_ = new SigningKey(SigningKey::make(*dir_, "stranger"));
    // The odd 17 bytes make the last block a partial one, whatever power of two from 32 bytes up
    // the transfer is read in.
    package_ = new std::string(package_bytes(3 * 1024 * 1024 + 17));
    testing::write_file(*dir_ / "app.AppImage", *package_);
    testing::write_file(*dir_ / "empty.AppImage", "");
    signature_ = new std::string(key_->sign_b64(*dir_ / "app.AppImage"));
    server_ = new LoopbackHttps(dir_->path());
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it serves files from, and the rest follows in the reverse
    // of the order it was made.
    delete server_;
    delete signature_;
    delete package_;
    delete other_key_;
    delete key_;
    delete dir_;
  }
  // The package is written into the scratch folder of its installation: one
  // in TMPDIR, beside the installed program here.
  void SetUp() override {
    testing::isolate(env_);
    // Clearing "run" alone drops what the previous test staged and keeps the served files and the
    // keys.
    std::filesystem::remove_all(*dir_ / "run");
    std::filesystem::create_directories(tmp());
    std::filesystem::create_directories(executable().parent_path());
    // These 9 bytes are the installed program; tests compare them afterwards to show that a
    // download left it alone.
    testing::write_file(executable(), "installed");
    env_.set("TMPDIR", tmp().string());
    env_.set("XDG_CACHE_HOME", (*dir_ / "run" / "cache").string());
  }
  static std::filesystem::path tmp() { return *dir_ / "run" / "tmp"; }
  static std::filesystem::path executable() { return *dir_ / "run" / "apps" / "Quorvel.AppImage"; }
  // The scratch folders in TMPDIR and the files in them, with their sizes.
  static std::map<std::string, std::uintmax_t> staged_files() {
    // A folder's name is cut to its first 17 characters, the length of ".quorvel-appimage", so
    // that the keys do not depend on what follows that prefix.
    std::map<std::string, std::uintmax_t> files;
    for (const auto& dir : std::filesystem::directory_iterator(tmp()))
      for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        files[dir.path().filename().string().substr(0, 17) + "/" + f.path().filename().string()] =
            std::filesystem::file_size(f.path());
    return files;
  }

  // Builds an offer of 0.3.0 to an installed 0.2.5, trusting the server's own certificate
  // authority. The default signature is read at the time of the call, after the suite's setup has
  // made it. No chunk index is named; the differential tests add one.
  static UpdateOffer offer(std::string_view path, std::string signature = *signature_) {
    auto target = url::parse(server_->url(path));
    EXPECT_TRUE(target) << target.error().message;
    UpdateSettings settings;
    settings.pubkey = key_->pubkey_b64();
    return UpdateOffer{.version = "0.3.0",
                       .current_version = "0.2.5",
                       .date = std::nullopt,
                       .notes = std::nullopt,
                       .download_url = *target,
                       .signature = std::move(signature),
                       .chunks_url = std::nullopt,
                       .regions_url = std::nullopt,
                       .manifest = nlohmann::json::object(),
                       .target = "linux",
                       .executable_path = executable(),
                       .settings = std::move(settings),
                       .request = {.headers = {},
                                   .timeout = std::nullopt,
                                   .proxy = std::nullopt,
                                   .no_proxy = false,
                                   .stall_time = stalled_transfer_time,
                                   .certificates = server_->trusted()}};
  }

  // Chunks and totals grow together, one entry per progress call, so equal indices belong to the
  // same call. The chunk count is noted at the moment of finishing, which reveals progress
  // reported after that.
  struct Observed {
    std::vector<std::size_t> chunks;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    std::size_t chunks_at_finish = 0;
  };
  // Runs the download with callbacks that record into seen. Callers can lower the ceiling so that
  // a test need not move gigabytes.
  static Result<StagedPackage> fetch(const UpdateOffer& o, Observed& seen, std::uint64_t ceiling = package_ceiling) {
    return download_and_verify(
        o,
        [&](std::size_t chunk, std::optional<std::uint64_t> total) {
          seen.chunks.push_back(chunk);
          seen.totals.push_back(total);
        },
        [&] {
          ++seen.finished;
          seen.chunks_at_finish = seen.chunks.size();
        },
        ceiling);
  }

  // The statics are plain pointers because their values need the suite's setup. The derived
  // fixture reuses them: test suites run one after another, and its own setup fills them again.
  static inline ScratchDir* dir_ = nullptr;
  static inline SigningKey* key_ = nullptr;
  static inline SigningKey* other_key_ = nullptr;
  static inline std::string* package_ = nullptr;
  static inline std::string* signature_ = nullptr;
  static inline LoopbackHttps* server_ = nullptr;
  EnvScope env_;
};

TEST_F(PackageDownload, DeliversTheVerifiedPackage) {
  struct Case {
    const char* path;
    std::optional<std::uint64_t> total;
  } cases[] = {
      {"/files/app.AppImage", 3 * 1024 * 1024 + 17},
      {"/chunked/app.AppImage", std::nullopt},  // no Content-Length: no total
      {"/redirect/files/app.AppImage", 3 * 1024 * 1024 + 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Observed seen;
    auto got = fetch(offer(c.path), seen);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), package_->size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of package.
    EXPECT_TRUE(testing::read_file(got->path()) == *package_);
    std::size_t sum = 0;
    for (auto n : seen.chunks) sum += n;
    EXPECT_EQ(sum, package_->size());
    // More than one call shows that progress is told while the body arrives, not once at the end.
    EXPECT_GT(seen.chunks.size(), 1u);
    for (const auto& t : seen.totals) EXPECT_EQ(t, c.total);
    EXPECT_EQ(seen.finished, 1);
    EXPECT_EQ(seen.chunks_at_finish, seen.chunks.size());
  }
}

TEST_F(PackageDownload, FailsOnStatusOutsideSuccess) {
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {
      {"/status/404", "`Download request failed with status: 404 Not Found`"},
      {"/status/500", "`Download request failed with status: 500 Internal Server Error`"},
      {"/status/418", "`Download request failed with status: 418 <unknown status code>`"},
      {"/files/missing.AppImage", "`Download request failed with status: 404 Not Found`"},
  };
  // A failed status reports no progress at all, so the body of an error page is not counted as
  // package bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Observed seen;
    auto got = fetch(offer(c.path), seen);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_TRUE(seen.chunks.empty());
    EXPECT_EQ(seen.finished, 0);
  }
}

// The signature is by the right key but for another file, so it passes the check made ahead of the
// download and fails on the empty body. Finishing thus means that the transfer is complete, not
// that the package is accepted.
TEST_F(PackageDownload, FinishesBeforeVerifying) {
  Observed seen;
  auto got = fetch(offer("/files/empty.AppImage"), seen);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "The signature verification failed");
  EXPECT_EQ(seen.finished, 1);
}

// What the signature alone decides is known before any byte is fetched.
TEST_F(PackageDownload, AnUnusableSignatureFailsBeforeTheDownload) {
  struct Case {
    const char* name;
    std::string signature;
    const char* message;
  } cases[] = {
      {"decodes to no signature file", "AAAA", "Invalid encoding in minisign data"},
      {"not base64", "%%%", "invalid base64"},
      {"signed by another key", other_key_->sign_b64(*dir_ / "app.AppImage"),
       "The signature was created with a different key than the one provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unchanged request count after the call proves that nothing was asked of the server.
    const std::size_t before = server_->requests().size();
    Observed seen;
    auto got = fetch(offer("/files/app.AppImage", c.signature), seen);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(c.message), std::string::npos) << got.error().message;
    EXPECT_EQ(server_->requests().size(), before);
    EXPECT_TRUE(seen.chunks.empty());
    EXPECT_EQ(seen.finished, 0);
  }
}

TEST_F(PackageDownload, RefusesBodiesAboveTheirCeiling) {
  {
    SCOPED_TRACE("declared above the fixed ceiling: refused before the body");
    Observed seen;
    // 3221225472 bytes are 3 GiB, against the default ceiling of 2 GiB. The declared length is
    // enough to refuse, so no chunk is reported.
    auto got = fetch(offer("/declare/3221225472"), seen);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              "the package's declared size of 3221225472 bytes is above the ceiling of 2147483648 bytes");
    EXPECT_TRUE(seen.chunks.empty());
    EXPECT_EQ(seen.finished, 0);
  }
  {
    SCOPED_TRACE("no declared length: the body grows past the ceiling");
    Observed seen;
    // 4 << 20 is 4194304, the number in the message. The sum below stays within it because the
    // chunk that would cross the ceiling is not reported.
    auto got = fetch(offer("/endless/x"), seen, 4 << 20);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "the package body grew past the ceiling of 4194304 bytes");
    std::size_t sum = 0;
    for (auto n : seen.chunks) sum += n;
    EXPECT_LE(sum, std::size_t{4} << 20);
    EXPECT_EQ(seen.finished, 0);
  }
}

// A transfer that stops moving, or drips, ends; it does not wait for ever.
TEST_F(PackageDownload, StalledTransferEnds) {
  // No response, a body that stops and a body that trickles must all end with the same kind of
  // error.
  for (const char* path : {"/silent/app.AppImage", "/stall/app.AppImage", "/drip/64/250/app.AppImage"}) {
    SCOPED_TRACE(path);
    auto o = offer(path);
    // A short stall time keeps the test quick; the 60 seconds allowed below are a wide margin for
    // a loaded machine.
    o.request.stall_time = std::chrono::seconds(2);
    Observed seen;
    const auto start = std::chrono::steady_clock::now();
    auto got = fetch(o, seen);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("too slow"), std::string::npos) << got.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(seen.finished, 0);
  }
}

// The last argument of sign_b64 asks for minisign's older form, which signs the file's bytes
// rather than a hash of them, so verification has to take another route.
TEST_F(PackageDownload, AcceptsLegacySignatures) {
  testing::write_file(*dir_ / "legacy.AppImage", package_bytes(70000));
  Observed seen;
  auto got = fetch(offer("/files/legacy.AppImage", key_->sign_b64(*dir_ / "legacy.AppImage", true)), seen);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size(), 70000u);
}

// The offer is for 0.3.0. A signature that names the signed version must name
// that one; one that names none is taken as it is.
TEST_F(PackageDownload, ASignatureThatNamesAnotherVersionIsRefused) {
  // What counts is a "version:" field in the signed comment, wherever it stands. An empty value
  // still names a version and is refused, a leading "v" is accepted, and the words "version 0.2.0"
  // in running text are no such field.
  struct Case {
    const char* comment;
    const char* message;  // none: accepted
  } cases[] = {
      {"version:0.2.0 file:Quorvel-0.2.0.AppImage",
       "The signature is for version 0.2.0, not for the offered version 0.3.0"},
      {"file:Quorvel-0.3.0.AppImage\tversion:0.3.0-rc.1", "The signature is for version 0.3.0-rc.1, not for the offered version 0.3.0"},
      {"version:", "The signature is for version , not for the offered version 0.3.0"},
      {"version:0.3.0 file:Quorvel-0.3.0.AppImage", nullptr},
      {"file:Quorvel-0.3.0.AppImage\tversion:v0.3.0", nullptr},
      {"timestamp:1700000000\tfile:Quorvel-0.2.0.AppImage\thashed", nullptr},  // minisign's own form: no version
      {"release notes mention version 0.2.0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    Observed seen;
    auto got = fetch(offer("/files/app.AppImage", key_->sign_b64(*dir_ / "app.AppImage", false, c.comment)), seen);
    if (c.message) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.message);
    } else {
      EXPECT_TRUE(got) << got.error().message;
    }
  }
}

// A header of the offer replaces the default of the same name whatever its case, as "accept" does
// here. No accept-encoding is sent: a compressed body would not be the bytes that were signed.
TEST_F(PackageDownload, SendsTheOffersHeaders) {
  struct Case {
    Headers headers;
    const char* accept;
  } cases[] = {
      {{}, "application/octet-stream"},
      {{{"accept", "application/x-appimage"}, {"X-Channel", "beta"}}, "application/x-appimage"},
  };
  for (const auto& c : cases) {
    auto o = offer("/files/app.AppImage");
    o.request.headers = c.headers;
    Observed seen;
    ASSERT_TRUE(fetch(o, seen));
    // The last request recorded is the one this fetch made, as nothing else uses the server in
    // between.
    const auto request = server_->requests().back();
    const auto& h = request.at("headers");
    EXPECT_EQ(h.at("accept"), c.accept);
    EXPECT_EQ(h.at("user-agent"), "quorvel-updater/0.2.5");
    EXPECT_FALSE(h.contains("accept-encoding"));
    if (!c.headers.empty()) {
      EXPECT_EQ(h.at("x-channel"), "beta");
    }
  }
}

// Progress has been reported by the time the connection ends, so callers must not take received
// chunks as a sign of success; finishing is what was not told.
TEST_F(PackageDownload, FailsWhenTheBodyIsCut) {
  Observed seen;
  auto got = fetch(offer("/truncated/app.AppImage"), seen);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("receiving the response"), std::string::npos) << got.error().message;
  EXPECT_FALSE(seen.chunks.empty());
  EXPECT_EQ(seen.finished, 0);
}

TEST_F(PackageDownload, ReportsNoResponse) {
  auto o = offer("/files/app.AppImage");
  // Trusting the system's authorities instead of the test's makes the TLS handshake fail, so there
  // is no HTTP status to report.
  o.request.certificates = {"/etc/ssl/certs/ca-certificates.crt", std::nullopt};  // not the test CA
  Observed seen;
  auto got = fetch(o, seen);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("certificate"), std::string::npos) << got.error().message;
  EXPECT_EQ(seen.finished, 0);
}

// The body goes to disk as it arrives, into the scratch folder of its
// installation (an AppImage here: a second name of the installed file and the
// new one beside it), never to the installed file; a failure removes it all.
TEST_F(PackageDownload, StreamsIntoTheScratchFolder) {
  // A missing file is recorded as UINTMAX_MAX, which breaks the check that the first size is 0 or
  // the check that sizes do not shrink.
  std::vector<std::uintmax_t> on_disk;  // the new file's size at each chunk, before it is written
  auto got = download_and_verify(
      offer("/chunked/app.AppImage"),
      [&](std::size_t, std::optional<std::uint64_t>) {
        const auto files = staged_files();
        on_disk.push_back(files.contains(".quorvel-appimage/next.AppImage") ? files.at(".quorvel-appimage/next.AppImage")
                                                                             : UINTMAX_MAX);
      },
      {});
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_GT(on_disk.size(), 1u);
  // The callback runs before its chunk is written, so the first call finds an empty file. Later
  // sizes that grow show the body reaching the disk during the transfer.
  EXPECT_EQ(on_disk.front(), 0u);
  EXPECT_TRUE(std::ranges::is_sorted(on_disk));
  EXPECT_GT(on_disk.back(), 0u);
  // Two levels up from the package file is TMPDIR itself: the scratch folder lies directly in it.
  EXPECT_EQ(got->path().parent_path().parent_path(), tmp());
  // The 9 bytes are the installed program under its second name; next to it stands the complete
  // new package.
  EXPECT_EQ(staged_files(), (std::map<std::string, std::uintmax_t>{
                                {".quorvel-appimage/current_app.AppImage", 9}, {".quorvel-appimage/next.AppImage", package_->size()}}));
  EXPECT_EQ(testing::read_file(executable()), "installed");
  // Assigning an error destroys the staged package held in got, and with it goes the scratch
  // folder.
  got = fail("dropped");
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));

  Observed seen;
  // Signed by the right key for another file, this offer gets as far as a complete download before
  // it fails, so there is a staged file to remove.
  auto bad = fetch(offer("/files/app.AppImage", key_->sign_b64(*dir_ / "empty.AppImage")), seen);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "The signature verification failed");
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
  EXPECT_EQ(testing::read_file(executable()), "installed");
}

}  // namespace
}  // namespace quorvel::update

namespace quorvel::update {
namespace {

// An xorshift generator, repeatable for a given seed. The seed must not be 0, which would stay 0
// and fill the package with zero bytes. Different seeds give packages with no content in common to
// reuse.
std::string random_package(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  for (auto& b : bytes) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    b = static_cast<char>(seed);
  }
  return bytes;
}

// The differential path of an AppImage update: the new package assembled from
// the old file and ranges, or else one full download.
class DifferentialDownload : public PackageDownload {
 protected:
  static void SetUpTestSuite() {
    PackageDownload::SetUpTestSuite();
    next_ = new std::string(random_package(2 * 1024 * 1024 + 333, 21));
    // The old file is the new one without bytes 700000 to 729999 and with 40000 foreign bytes put
    // in further on. A differential download therefore has about 30000 bytes to fetch, plus the
    // rest of the chunks at the edges.
    std::string old = *next_;
    old.erase(700000, 30000);
    old.insert(1500000, random_package(40000, 22));
    // Another copy of the same size, differing where the old file has
    // nothing to give (so a differential download fetches it).
    std::string forged = *next_;
    // Offset 710000 lies inside the stretch the old file lacks, so the altered byte is sure to be
    // in a fetched range and not covered by reused data.
    forged[710000] ^= 1;
    write(*dir_ / "next.AppImage", *next_);
    write(*dir_ / "old.AppImage", old);
    write(*dir_ / "forged.AppImage", forged);
    write(*dir_ / "unrelated.AppImage", random_package(2 * 1024 * 1024, 23));
    for (const char* name : {"next.AppImage", "forged.AppImage"}) {
      // The index is made from each file's own bytes, so the forged copy has an index that agrees
      // with it. Telling the two apart is then left to the signature, which is made for
      // next.AppImage alone.
      const std::string bytes = testing::read_file(*dir_ / name);
      const auto index =
          delta::write_index(delta::index_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
      write(*dir_ / (std::string(name) + ".chunks"), std::string(index.begin(), index.end()));
    }
    next_signature_ = new std::string(key_->sign_b64(*dir_ / "next.AppImage"));
  }
  static void TearDownTestSuite() {
    // The derived fixture's own strings go first, then the base removes the shared state.
    delete next_signature_;
    delete next_;
    PackageDownload::TearDownTestSuite();
  }
  static void write(const std::filesystem::path& path, const std::string& bytes) { testing::write_file(path, bytes); }

  static inline std::string* next_ = nullptr;
  static inline std::string* next_signature_ = nullptr;
};

// Whatever goes wrong with the index or the ranges, the caller gets the same verified package and
// one finish; the cases differ in what was fetched to get there.
TEST_F(DifferentialDownload, TakesTheOldFilesChunksOrElseDownloadsTheWholePackageOnce) {
  struct Case {
    const char* name;
    const char* old;
    std::optional<std::string> chunks;
    std::string package;
    bool differential;  // no full download
  };
  // The two mixed cases fail at different points. With the index of next.AppImage, a range from
  // the forged copy does not match the chunk it should fill. With the forged index the chunks do
  // match, and the signature over the assembled file is what rejects it.
  const Case cases[] = {
      {"chunks reused", "old.AppImage", "/files/next.AppImage.chunks", "/files/next.AppImage", true},
      {"no chunk index named", "old.AppImage", std::nullopt, "/files/next.AppImage", false},
      {"no chunk index there", "old.AppImage", "/files/none.chunks", "/files/next.AppImage", false},
      {"an index that does not read", "old.AppImage", "/files/unrelated.AppImage", "/files/next.AppImage", false},
      {"nothing to reuse", "unrelated.AppImage", "/files/next.AppImage.chunks", "/files/next.AppImage", false},
      {"ranges ignored", "old.AppImage", "/files/next.AppImage.chunks", "/norange/next.AppImage", false},
      {"a range of another copy", "old.AppImage", "/files/next.AppImage.chunks", "/mixed/forged.AppImage/next.AppImage", false},
      {"an assembly that does not verify", "old.AppImage", "/files/forged.AppImage.chunks",
       "/mixed/forged.AppImage/next.AppImage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOffer o = offer(c.package, *next_signature_);
    if (c.chunks) o.chunks_url = *url::parse(server_->url(*c.chunks));
    const std::size_t before = server_->requests().size();
    Observed seen;
    auto got = download_differential_and_verify(
        o, *dir_ / c.old, [&](std::size_t n, std::optional<std::uint64_t> total) {
          seen.chunks.push_back(n);
          seen.totals.push_back(total);
        },
        [&] { ++seen.finished; });
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(testing::read_file(got->path()) == *next_);
    EXPECT_EQ(seen.finished, 1);

    const auto all = server_->requests();
    std::size_t full = 0, ranges = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
      // Requests for the index are skipped; of those for the package, a range header tells a
      // differential request from a full download.
      if (all[i]["url"] != c.package) continue;
      (all[i]["headers"].contains("range") ? ranges : full) += 1;
    }
    std::size_t received = 0;
    for (auto n : seen.chunks) received += n;
    if (c.differential) {
      EXPECT_EQ(full, 0u);
      EXPECT_GE(ranges, 1u);
      // A quarter of the package is 524371 bytes, far above the missing 30000 with chunk edges and
      // index, yet far below a full download.
      EXPECT_LT(received, next_->size() / 4);
    } else {
      EXPECT_EQ(full, 1u);
      // After a fallback the count includes what the failed attempt fetched, so it may exceed the
      // package size, but by less than a quarter.
      EXPECT_GE(received, next_->size());
      EXPECT_LT(received, next_->size() + next_->size() / 4);
    }
  }
}

// What the download fetches in all is told once the differential plan is
// made (the index fetched, the ranges planned) and holds while the ranges
// come; after a fallback it is what was fetched before plus the full
// download. Either way, at the end it is what was received.
TEST_F(DifferentialDownload, ToldTheTotalItFetchesOnceThePlanIsMade) {
  // Both cases start from a good index, so a plan is made in each; the second loses it when a
  // range turns out to hold other bytes.
  struct Case {
    const char* name;
    std::string package;
    bool falls_back;
  };
  const Case cases[] = {
      {"chunks reused", "/files/next.AppImage", false},
      {"a range of another copy", "/mixed/forged.AppImage/next.AppImage", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOffer o = offer(c.package, *next_signature_);
    o.chunks_url = *url::parse(server_->url("/files/next.AppImage.chunks"));
    Observed seen;
    auto got = download_differential_and_verify(
        o, *dir_ / "old.AppImage", [&](std::size_t n, std::optional<std::uint64_t> total) {
          seen.chunks.push_back(n);
          seen.totals.push_back(total);
        },
        {});
    ASSERT_TRUE(got) << got.error().message;
    // Bytes reported in the first k calls, so received_before(known) is what had come before the
    // plan was told.
    const auto received_before = [&](std::size_t k) {
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < k; ++i) sum += seen.chunks[i];
      return sum;
    };
    const std::uint64_t received = received_before(seen.chunks.size());
    ASSERT_FALSE(seen.totals.empty());
    ASSERT_TRUE(seen.totals.back());
    EXPECT_EQ(*seen.totals.back(), received);

    // The index comes first, with no total; a chunk of no bytes tells the plan's.
    const auto known = static_cast<std::size_t>(
        std::find_if(seen.totals.begin(), seen.totals.end(), [](const auto& t) { return t.has_value(); }) -
        seen.totals.begin());
    // At least one call comes ahead of the first total, since the size of the plan is unknown
    // until index bytes have been read.
    ASSERT_GT(known, 0u);
    EXPECT_EQ(seen.chunks[known], 0u);
    const std::uint64_t planned = *seen.totals[known];
    // The plan covers the ranges still to come as well as the index already received, so it must
    // exceed the bytes so far.
    EXPECT_GT(planned, received_before(known));
    // Finds the first call whose total is no longer the planned one. From there on every total
    // must equal the last, which allows one change at most.
    std::size_t changed = known;
    while (changed < seen.totals.size() && seen.totals[changed] == planned) ++changed;
    for (std::size_t i = changed; i < seen.totals.size(); ++i) ASSERT_EQ(seen.totals[i], seen.totals.back()) << i;
    if (c.falls_back) {
      ASSERT_LT(changed, seen.totals.size());
      // The new total is what had been spent up to the fallback plus the 2097485 bytes of the
      // whole package.
      EXPECT_EQ(*seen.totals.back(), received_before(changed) + next_->size());
    } else {
      EXPECT_EQ(changed, seen.totals.size());
      EXPECT_LT(planned, next_->size() / 4);
    }
  }
}

// The size an index states is weighed against the ceiling at its first
// bytes: neither its chunk records nor its sub-chunk records are asked for.
TEST_F(DifferentialDownload, AnIndexOfAPackageAboveTheCeilingEndsAtItsHeader) {
  UpdateOffer o = offer("/files/next.AppImage", *next_signature_);
  o.chunks_url = *url::parse(server_->url("/files/next.AppImage.chunks"));
  const std::size_t before = server_->requests().size();
  // The ceiling is one byte below the package size, 2097484 against 2097485, so the index has to
  // be refused on the size it states.
  auto got = download_differential_and_verify(o, *dir_ / "old.AppImage", {}, {}, next_->size() - 1);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("above the ceiling"), std::string::npos) << got.error().message;
  const auto all = server_->requests();
  std::vector<std::string> index_ranges;
  std::size_t full = 0, ranges = 0;
  for (std::size_t i = before; i < all.size(); ++i) {
    if (all[i]["url"] == "/files/next.AppImage.chunks") index_ranges.push_back(all[i]["headers"].value("range", ""));
    if (all[i]["url"] == "/files/next.AppImage") (all[i]["headers"].contains("range") ? ranges : full) += 1;
  }
  // One request for the first 64 bytes is all the index may cost. A request without a range would
  // be listed as an empty string and fail this as well.
  EXPECT_EQ(index_ranges, std::vector<std::string>{"bytes=0-63"});
  EXPECT_EQ(ranges, 0u);
  EXPECT_EQ(full, 1u);  // refused at its declared length
}

// An index or ranges that drip end the differential attempt; the whole
// package is then asked for once, and given up in turn if it drips too.
TEST_F(DifferentialDownload, ADripFallsBackToOneFullDownload) {
  // In the first case the full download comes from a URL that does not drip and succeeds. In the
  // second the same URL serves ranges and whole package, so both attempts run into the stall time.
  struct Case {
    const char* name;
    std::string chunks, package;
    bool ok;
  } cases[] = {
      {"the index drips", "/drip/64/250/next.AppImage.chunks", "/files/next.AppImage", true},
      {"the ranges drip, and so does the package", "/files/next.AppImage.chunks", "/drip/64/250/next.AppImage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOffer o = offer(c.package, *next_signature_);
    o.chunks_url = *url::parse(server_->url(c.chunks));
    o.request.stall_time = std::chrono::seconds(2);
    const std::size_t before = server_->requests().size();
    int finished = 0;
    auto got = download_differential_and_verify(o, *dir_ / "old.AppImage", {}, [&] { ++finished; });
    const auto all = server_->requests();
    // Ranges asked for after the full download has begun are counted apart, to show that the
    // differential attempt is not taken up again.
    std::size_t index = 0, ranges = 0, full = 0, ranges_after_full = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i]["url"] == c.chunks) ++index;
      else if (!all[i]["headers"].contains("range")) ++full;
      else (full ? ranges_after_full : ranges) += 1;
    }
    EXPECT_GE(index, 1u);
    EXPECT_EQ(full, 1u);
    EXPECT_EQ(ranges_after_full, 0u);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_TRUE(testing::read_file(got->path()) == *next_);
      EXPECT_EQ(finished, 1);
    } else {
      // At least one range was asked for, so it was the ranges and not the index that gave out
      // here.
      EXPECT_GE(ranges, 1u);
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find("too slow"), std::string::npos) << got.error().message;
      // Neither abandoned attempt may report a finish, as no transfer was completed.
      EXPECT_EQ(finished, 0);
    }
  }
}

// Index, ranges and full download all agree on the forged bytes, so the signature alone can
// object. The assembled file is rejected first, then the full download, and that second refusal is
// final: there is no further try.
TEST_F(DifferentialDownload, APackageThatDoesNotVerifyIsRefusedAfterOneFullDownload) {
  UpdateOffer o = offer("/files/forged.AppImage", *next_signature_);
  o.chunks_url = *url::parse(server_->url("/files/forged.AppImage.chunks"));
  const std::size_t before = server_->requests().size();
  auto got = download_differential_and_verify(o, *dir_ / "old.AppImage", {}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "The signature verification failed");
  const auto all = server_->requests();
  std::size_t full = 0;
  for (std::size_t i = before; i < all.size(); ++i)
    full += all[i]["url"] == "/files/forged.AppImage" && !all[i]["headers"].contains("range");
  EXPECT_EQ(full, 1u);
}

}  // namespace
}  // namespace quorvel::update

namespace quorvel::update {
namespace {

// What the update helper's main process does once its network process says
// it has downloaded a package: it takes the size it reports, within the
// file, and checks the signature from the bytes in the file itself, so that
// a byte changed after that process's own check is caught.
TEST_F(PackageDownload, APackageWrittenElsewhereIsVerifiedFromItsBytes) {
  // Both signature forms are covered, as one is checked over a hash of the file and the other over
  // its bytes.
  for (const bool legacy : {false, true}) {
    const auto o = offer("/files/app.AppImage", legacy ? key_->sign_b64(*dir_ / "app.AppImage", true) : *signature_);
    auto package = StagedPackage::create(PackageKind::appimage, executable());
    ASSERT_TRUE(package) << package.error().message;
    // Written through a descriptor of its own, as a forked process does.
    {
      base::UniqueFd other(::open(package->path().c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(other.valid());
      ASSERT_EQ(::pwrite(other.get(), package_->data(), package_->size(), 0), static_cast<ssize_t>(package_->size()));
    }
    // The package's size does not follow what others write into the file; it stays 0 until
    // written_elsewhere is told the length.
    EXPECT_EQ(package->size(), 0u);
    // A claim of one byte more than the file holds is refused, so a reported size cannot reach
    // past the end of the data.
    auto longer = package->written_elsewhere(package_->size() + 1);
    ASSERT_FALSE(longer);
    ASSERT_TRUE(package->written_elsewhere(package_->size()));
    auto verified = verify_package(*package, o);
    EXPECT_TRUE(verified) << (verified ? "" : verified.error().message);

    // Fewer bytes than signed.
    ASSERT_TRUE(package->written_elsewhere(package_->size() - 1));
    // The file still holds every byte, but verification reads up to the size it was given, one
    // short of what was signed.
    EXPECT_FALSE(verify_package(*package, o));
    // One byte changed afterwards.
    ASSERT_TRUE(package->written_elsewhere(package_->size()));
    // Flipping one bit keeps the size right, so the content is all that can make the check fail.
    // It had passed for this same package above, which shows that the earlier result is not
    // reused.
    const char flipped = static_cast<char>((*package_)[1000] ^ 1);
    ASSERT_EQ(::pwrite(package->fd(), &flipped, 1, 1000), 1);
    EXPECT_FALSE(verify_package(*package, o)) << (legacy ? "legacy" : "prehashed");
  }
}

}  // namespace
}  // namespace quorvel::update
