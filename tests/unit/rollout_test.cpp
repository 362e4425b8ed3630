// Staged rollouts: the bucket a machine is in for a version, and the
// machine identity it is made from.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_https.hpp"
#include "update/rollout.hpp"

namespace quorvel::update {
namespace {

using testing::ScratchDir;

constexpr std::string_view product = "fenwold.quorvel";

// A machine identity as systemd makes one: 32 lower-case hexadecimal digits.
std::string synthetic_machine_id(std::uint64_t n) {
  // The mixing step of SplitMix64. It maps distinct inputs to distinct outputs and scatters
  // neighbouring ones, so counting up from 0 gives identities that look random yet are the same in
  // every run.
  const auto mix = [](std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  // 32 digits and the closing NUL.
  char text[33];
  // Machine n takes the inputs 2n and 2n + 1, so no two machines share a half. The padding to 16
  // digits keeps leading zeros, without which an identity could come out short.
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(mix(2 * n)),
                static_cast<unsigned long long>(mix(2 * n + 1)));
  return text;
}

std::vector<std::string> machines(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(synthetic_machine_id(i));
  return ids;
}

TEST(RolloutBucket, OffersEachShareToThatShareOfMachines) {
  const auto ids = machines(10000);
  for (unsigned percent : {1u, 10u, 50u, 100u}) {
    SCOPED_TRACE(percent);
    std::size_t offered = 0;
    // Buckets run from 0 to 99 and the comparison is strict, so 1 percent takes bucket 0 alone and
    // 100 percent takes them all.
    for (const auto& id : ids) offered += rollout_bucket(id, product, "0.3.0") < percent ? 1 : 0;
    const double share = 100.0 * static_cast<double>(offered) / static_cast<double>(ids.size());
    // The tolerance is one percentage point, not one percent of the share: at 50, between 4900 and
    // 5100 of the 10000 machines. The identities are fixed, so the outcome does not vary between
    // runs.
    EXPECT_LE(std::abs(share - percent), 1.0) << share << " % offered";
  }
}

TEST(RolloutBucket, DependsOnTheVersionAndTheProduct) {
  const std::string machine = "0123456789abcdef0123456789abcdef";
  // Two inputs can share one of the 100 buckets by chance. These do not: the table in
  // IsTheDigestOfItsFields gives 44, 22 and 99.
  EXPECT_NE(rollout_bucket(machine, product, "0.3.0"), rollout_bucket(machine, product, "0.3.1"));
  EXPECT_NE(rollout_bucket(machine, product, "0.3.0"), rollout_bucket(machine, "other.product", "0.3.0"));

  // The first tenth for one version is not the first tenth for the next:
  // about a tenth of it is again.
  const auto ids = machines(10000);
  std::size_t first = 0, again = 0;
  for (const auto& id : ids) {
    // Only machines in the first tenth for 0.3.0 are followed to the next version.
    if (rollout_bucket(id, product, "0.3.0") >= 10) continue;
    ++first;
    again += rollout_bucket(id, product, "0.3.1") < 10 ? 1 : 0;
  }
  // Guards the division below.
  ASSERT_GT(first, 0u);
  // Independent buckets give a ratio near 0.1; a bucket that ignored the version would give 1.
  EXPECT_LT(static_cast<double>(again) / static_cast<double>(first), 0.2) << again << " of " << first;
}

// Values from another implementation of BLAKE2b-512 (Python's hashlib) over
// "quorvel rollout", the identity, the product and the version, each ended
// by a NUL: the first eight bytes of the digest, little-endian, modulo 100.
TEST(RolloutBucket, IsTheDigestOfItsFields) {
  // The second and third rows each differ from the first in one field, the version and then the
  // product. The NUL after each field keeps them apart: without it, "ab" and "c" would hash like
  // "a" and "bc".
  struct Case {
    std::string_view machine, product, version;
    unsigned bucket;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", "fenwold.quorvel", "0.3.0", 44},
      {"0123456789abcdef0123456789abcdef", "fenwold.quorvel", "0.3.1", 22},
      {"0123456789abcdef0123456789abcdef", "other.product", "0.3.0", 99},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", "fenwold.quorvel", "0.4.0", 16},
  };
  for (const auto& c : cases) EXPECT_EQ(rollout_bucket(c.machine, c.product, c.version), c.bucket) << c.version;
}

class MachineIdentity : public ::testing::Test {
 protected:
  // Without contents the path is returned but no file is made, which stands for a missing file; an
  // empty string makes an empty one.
  std::filesystem::path file(const std::string& name, std::optional<std::string> contents) {
    const auto path = dir_ / name;
    if (contents) testing::write_file(path, *contents);
    return path;
  }
  ScratchDir dir_;
};

TEST_F(MachineIdentity, IsTheFirstFileThatHoldsOne) {
  const std::string a = "0123456789abcdef0123456789abcdef", b = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  // An identity of nullopt means that neither file holds a usable one. The unusable first files
  // come close to a good one, such as 32 characters ending in g, or 33 digits, and must be passed
  // over rather than trimmed or end the search.
  struct Case {
    std::string_view name;
    std::optional<std::string> first, second;
    std::optional<std::string> identity;
  } cases[] = {
      {"the first", a + "\n", b + "\n", a},
      {"without a newline", a, b, a},
      {"first missing", std::nullopt, b + "\n", b},
      {"first empty", "", b + "\n", b},
      {"first not yet made", "uninitialized\n", b + "\n", b},
      {"first not hexadecimal", "0123456789abcdef0123456789abcdeg\n", b + "\n", b},
      {"first too long", a + "0\n", b + "\n", b},
      {"first with more lines", a + "\n" + a + "\n", b + "\n", b},
      {"upper case, read as lower", "0123456789ABCDEF0123456789ABCDEF\n", std::nullopt, a},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"neither usable", "\n", "uninitialized\n", std::nullopt},
  };
  // The directory lasts for the whole test, so each case needs names of its own; otherwise "first
  // missing" would find the file an earlier case wrote.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::vector<std::filesystem::path> files = {file("etc-" + std::to_string(n), c.first),
                                                      file("dbus-" + std::to_string(n), c.second)};
    EXPECT_EQ(read_machine_id(files), c.identity);
  }
}

TEST_F(MachineIdentity, DecidesTheOfferBelowAHundredPercent) {
  const std::string machine = "0123456789abcdef0123456789abcdef";
  const unsigned bucket = rollout_bucket(machine, product, "0.3.0");  // 44
  const RolloutIdentity known{std::string(product), {file("known", machine + "\n")}};
  // Both ways of having no identity in one list: a file that is not there and one that is empty.
  const RolloutIdentity unknown{std::string(product), {file("missing", std::nullopt), file("empty", "")}};
  struct Case {
    unsigned percent;
    // The answers expected for a machine with an identity and for one without. The edge is at the
    // bucket: 44 is not below 44 percent, so the offer starts at 45. Without an identity there is
    // no bucket, and the offer comes only at 100.
    bool known, unknown;
  } cases[] = {
      {0, false, false}, {1, false, false}, {bucket, false, false}, {bucket + 1, true, false},
      {99, true, false}, {100, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    EXPECT_EQ(offered_in_rollout(c.percent, known, "0.3.0"), c.known);
    EXPECT_EQ(offered_in_rollout(c.percent, unknown, "0.3.0"), c.unknown);
  }
}

TEST(MachineIdentityPlaces, AreSystemdsAndThenDbuss) {
  // The order counts, since the first file with a usable identity wins.
  EXPECT_EQ(default_machine_id_files(),
            (std::vector<std::filesystem::path>{"/etc/machine-id", "/var/lib/dbus/machine-id"}));
  // A default-constructed RolloutIdentity must look in the same places, so callers need not fill
  // them in.
  EXPECT_EQ(RolloutIdentity{}.machine_id_files, default_machine_id_files());
}

}  // namespace
}  // namespace quorvel::update
