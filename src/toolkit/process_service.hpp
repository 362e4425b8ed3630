#pragma once
// Process control, the toolkit's process service: the pages' commands "exit"
// and "restart".

#include "toolkit/app.hpp"

namespace quorvel::toolkit {

class ProcessService final : public Service {
 public:
  std::string_view name() const override { return "process"; }
  std::span<const std::string_view> commands() const override;
  std::optional<Result<nlohmann::json>> invoke(AppHandle& app, std::string_view command,
                                               const nlohmann::json& args) override;
};

}  // namespace quorvel::toolkit
