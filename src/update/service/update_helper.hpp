#pragma once
// The shell's side of its update helper (lib/Quorvel/update-helper): starts
// it when it is first asked for something, speaks its protocol
// (update/protocol.hpp) and ends it on the exit path. The shell itself loads
// nothing of the client's: no libcurl, libarchive or libsodium.
//
// A helper that crashes, is killed or says something else than the protocol
// fails the request it was asked, nothing more; the next request starts a new
// one. The scratch folders it announced and left behind are removed then.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "update/client.hpp"
#include "update/progress.hpp"
#include "update/protocol.hpp"

namespace quorvel::update {

class UpdateHelper {
 public:
  // The helper of the program whose executable is in EXECUTABLE_DIR:
  // ../lib/Quorvel/update-helper from there, in a build tree as in a package.
  static std::filesystem::path beside(const std::filesystem::path& executable_dir);

  explicit UpdateHelper(std::filesystem::path program);
  ~UpdateHelper();
  UpdateHelper(const UpdateHelper&) = delete;
  UpdateHelper& operator=(const UpdateHelper&) = delete;

  Result<std::optional<UpdateOffer>> check(const protocol::CheckRequest& request);
  // The helper downloads and verifies the package, and keeps it for install().
  Result<void> download(const UpdateOffer& offer);
  Result<void> install();
  // Differential where the offer and the package kind allow it. REPORT (if
  // any) is told how far it has got, on the calling thread.
  Result<void> download_and_install(const UpdateOffer& offer, const ProgressReport& report);
  // The kept package goes.
  Result<void> discard();

  // The exit path, from any thread: the helper's input is closed (it removes
  // what it keeps and ends); one that has not ended soon after is killed.
  // No request starts a helper afterwards.
  void shut_down();

 private:
  Result<nlohmann::json> call(const nlohmann::json& request, const ProgressReport* report);
  Result<void> start();
  // After the helper has ended or failed: it is reaped (killed first unless
  // GRACEFUL, when it is given a moment to end by itself) and what it left
  // of its scratch folders is removed.
  void end(bool graceful);

  const std::filesystem::path program_;
  std::mutex calls_;  // one request at a time
  std::mutex state_;  // what follows, also for shut_down() during a request
  pid_t pid_ = -1;
  base::UniqueFd requests_;
  base::UniqueFd replies_;
  std::unique_ptr<protocol::LineReader> reader_;
  std::vector<std::filesystem::path> scratch_;
  bool shut_ = false;
};

}  // namespace quorvel::update
