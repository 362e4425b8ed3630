#pragma once
// How far an update the user agreed to has got, as the client reports it to
// the program that shows it.

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvel::update {

struct UpdateProgress {
  enum class Stage { download, install };
  Stage stage = Stage::download;
  // Body bytes fetched so far; a differential update counts what it really
  // fetches (index and ranges), not the size of the package it assembles.
  std::uint64_t received = 0;
  // What the download will fetch in all, once known.
  std::optional<std::uint64_t> expected;
};

using ProgressReport = std::function<void(const UpdateProgress&)>;

}  // namespace quorvel::update
