// What the progress window says of an accepted update.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "update/service/update_progress.hpp"

namespace quorvel::update {
namespace {

// Units are decimal and shared by both amounts: 65,536 beside 84,512,345 is shown in MB as 0.1,
// but alone as 65.5 kB. The last case is a tie, exactly 2.25 GB, and is expected to round to the
// even digit, 2.2.
TEST(UpdateProgressText, AmountsInTheUnitOfTheLargerOne) {
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> expected;
    const char* text;
  };
  const Case cases[] = {
      {12'345'678, 84'512'345, "12.3 MB of 84.5 MB"},
      {12'345'678, std::nullopt, "12.3 MB"},
      {65'536, 84'512'345, "0.1 MB of 84.5 MB"},
      {84'512'345, 84'512'345, "84.5 MB of 84.5 MB"},
      {65'536, std::nullopt, "65.5 kB"},
      {1, std::nullopt, "1 byte"},
      {0, 512, "0 bytes of 512 bytes"},
      {1'500'000'000, 2'250'000'000, "1.5 GB of 2.2 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(amount_text(c.received, c.expected), c.text);
}

TEST(UpdateProgressText, ViewsOfEachStep) {
  EXPECT_EQ(progress_title("Quorvel"), "Updating Quorvel");

  // A default progress counts as downloading with nothing received, and shows no amount at all
  // instead of "0 bytes".
  auto start = progress_view({}, "Quorvel", "1.3.0");
  EXPECT_EQ(start.headline, "Downloading Quorvel 1.3.0…");
  EXPECT_EQ(start.detail, "");
  EXPECT_FALSE(start.fraction);

  auto unknown = progress_view({.received = 2'000'000, .expected = std::nullopt}, "Quorvel", "1.3.0");
  EXPECT_EQ(unknown.detail, "2.0 MB");
  EXPECT_FALSE(unknown.fraction) << "the bar pulses";

  auto half = progress_view({.received = 2'000'000, .expected = 4'000'000}, "Quorvel", "1.3.0");
  EXPECT_EQ(half.detail, "2.0 MB of 4.0 MB");
  // Asserted, not just expected, because the next line dereferences it.
  ASSERT_TRUE(half.fraction);
  EXPECT_DOUBLE_EQ(*half.fraction, 0.5);
  EXPECT_FALSE(half.failed);

  // Both amounts are still set here, yet the detail is empty: the stage decides, not the numbers.
  const UpdateProgress verified{.stage = UpdateProgress::Stage::install, .received = 4'000'000, .expected = 4'000'000};
  auto installing = progress_view(verified, "Quorvel", "1.3.0");
  EXPECT_EQ(installing.headline, "Installing…");
  EXPECT_EQ(installing.detail, "");

  // The version passed is the one still running, 1.2.0, not the 1.3.0 that was offered.
  auto failed = failure_view("the server stopped answering", "Quorvel", "1.2.0");
  EXPECT_EQ(failed.headline, "The update could not be installed: the server stopped answering");
  EXPECT_EQ(failed.detail, "Quorvel 1.2.0 keeps running.");
  EXPECT_TRUE(failed.failed);
}

}  // namespace
}  // namespace quorvel::update
