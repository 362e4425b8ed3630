#pragma once
// The update client's one operation on an accepted offer: download, verify,
// install. A failure in one step ends it; later steps do not run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "update/client.hpp"
#include "base/error.hpp"
#include "update/download.hpp"

namespace quorvel::update {

// Success means the new version is in place; nothing is restarted here.
Result<void> download_and_install(const UpdateOffer& offer, ProgressFn on_chunk, std::function<void()> on_finish);

}  // namespace quorvel::update
