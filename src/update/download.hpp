#pragma once
// Downloading an offered package straight into the scratch folder of its
// installation and verifying its signature.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.hpp"
#include "update/client.hpp"
#include "update/install.hpp"

namespace quorvel::update {

// No real package comes near this; a body without a declared length that
// grows past it fails the download. A declared length is the ceiling of its
// own body.
inline constexpr std::uint64_t package_ceiling = std::uint64_t{2} << 30;

// Progress: once per body chunk, with its length and, once known, the body
// bytes the download fetches in all (for a full download the declared
// length, if the server declared a usable one). A chunk of no bytes tells of
// a total newly known.
using ProgressFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// GET of the offer's download URL with the offer's request settings (no
// time-out). The body is written as it arrives into the package file of an
// installation of the offer's kind over its executable path, and
// hashed on the way; nothing reaches the executable path here. Then the
// signature is checked against the offer's update public key (a signature
// that cannot be read, or was made with another key, fails before the
// request). ON_FINISH runs once after the last chunk, before the signature
// check. CEILING bounds a body without a declared length, and a declared
// length above it fails at once. A failure removes what was written.
Result<StagedPackage> download_and_verify(const UpdateOffer& offer, ProgressFn on_chunk,
                                          std::function<void()> on_finish,
                                          std::uint64_t ceiling = package_ceiling);

// The same for an AppImage that replaces OLD_FILE, when the offer names a
// chunk index: the package assembled from the chunks OLD_FILE holds and range
// requests for the others, into the package file of the installation as a
// full download writes it, hashed as it is assembled and verified exactly as
// a full download. Whenever that does not give a
// verified package (no usable index, a server that does not answer ranges, a
// chunk or a package that does not verify), the whole package is downloaded
// once, as download_and_verify does, and its failure is the failure. ON_CHUNK
// is told of every body byte received (index, ranges, full download); its
// total is known once the differential plan is made (the index fetched, and
// the ranges planned) and, from a full download after it, is what was
// fetched before plus the full download's. ON_FINISH runs once: after a verified
// differential package, or as download_and_verify runs it.
Result<StagedPackage> download_differential_and_verify(const UpdateOffer& offer, const std::filesystem::path& old_file,
                                                       ProgressFn on_chunk, std::function<void()> on_finish,
                                                       std::uint64_t ceiling = package_ceiling);

// The same two into PACKAGE, staged by the caller for the offer's kind and
// executable path and still empty: what writes the bytes need not be what
// made the scratch folder (another process may, through PACKAGE's
// descriptor). A failure leaves PACKAGE to the caller.
Result<void> download_into(StagedPackage& package, const UpdateOffer& offer, ProgressFn on_chunk,
                           std::function<void()> on_finish, std::uint64_t ceiling = package_ceiling);
Result<void> download_differential_into(StagedPackage& package, const UpdateOffer& offer,
                                        const std::filesystem::path& old_file, ProgressFn on_chunk,
                                        std::function<void()> on_finish, std::uint64_t ceiling = package_ceiling);

// The signature check of a downloaded package from its bytes alone, read
// back from its file: for a process that does not take another's word that
// the package verified.
Result<void> verify_package(const StagedPackage& package, const UpdateOffer& offer);

}  // namespace quorvel::update
