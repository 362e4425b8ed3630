/*
 * Handles two page commands by calling the application handle, and ignores any other name by
 * returning an empty optional.
 */
#include "toolkit/process_service.hpp"

namespace quorvel::toolkit {

std::span<const std::string_view> ProcessService::commands() const {
  static constexpr std::string_view served[] = {"exit", "restart"};
  return served;
}

std::optional<Result<nlohmann::json>> ProcessService::invoke(AppHandle& app, std::string_view command,
                                                             const nlohmann::json& args) {
  if (command == "exit") {
    const auto it = args.find("code");
    // A missing or non-integer code becomes 0: {"code": 3} exits with 3, {"code": "3"} with 0.
    const int code = it != args.end() && it->is_number_integer() ? it->get<int>() : 0;
    app.exit(code);
    return nlohmann::json(nullptr);
  }
  if (command == "restart") app.restart();
  return std::nullopt;
}

}  // namespace quorvel::toolkit
