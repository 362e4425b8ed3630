#pragma once
// Staged rollouts: a manifest's "rollout_percent" offers its version to that
// share of installations only. Whether this one is among them is decided on
// the machine alone, from its stable identity hashed with the product and the
// offered version; nothing of it is sent or written anywhere.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::update {

// /etc/machine-id, else D-Bus's copy of it.
std::vector<std::filesystem::path> default_machine_id_files();

struct RolloutIdentity {
  std::string product;  // the application identifier
  // The first of these that holds a machine identity is it.
  std::vector<std::filesystem::path> machine_id_files = default_machine_id_files();
};

// The machine identity in the first file that holds one (32 hexadecimal
// digits and an optional newline, as systemd writes it), in lower case; none
// when no file does ("uninitialized", empty, missing).
std::optional<std::string> read_machine_id(std::span<const std::filesystem::path> files);

// 0-99, from BLAKE2b: the same machine gets another bucket for another
// product or version, so it is not always among the first.
unsigned rollout_bucket(std::string_view machine_id, std::string_view product, std::string_view version);

// Whether VERSION is offered here at a rollout share of PERCENT (0-100). At
// 100 always, with or without an identity; otherwise only to a machine with
// an identity whose bucket is below the share.
bool offered_in_rollout(unsigned percent, const RolloutIdentity& identity, std::string_view version);

}  // namespace quorvel::update
