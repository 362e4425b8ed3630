#pragma once
// Native message dialogs, the toolkit's dialog service. A dialog is created
// and shown on the main thread (AppHandle::invoke); a caller on another
// thread waits for the answer while the event loop goes on, without holding
// a worker of the pool.

#include <string>

#include "toolkit/app.hpp"

namespace quorvel::toolkit {

enum class MessageLevel { info, warning, error };

struct MessageDialogSpec {
  std::string title;
  std::string message;
  MessageLevel level = MessageLevel::info;
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel";  // empty: a single button
};

class DialogService final : public Service {
 public:
  std::string_view name() const override { return "dialog"; }

  // Shows a modal dialog attached to no window and blocks the calling thread
  // until it is answered: true only when the OK-role button was activated.
  // Closing the dialog any other way (close button, Escape, destroyed) is
  // false. On the main thread, which must run the dialog, it fails at once.
  Result<bool> ask(const AppHandle& app, const MessageDialogSpec& spec) const;

  struct FileDialogSpec {
    std::string title;
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::string default_path;
  };
  // The chosen paths; empty when the dialog was cancelled. Blocks, and
  // fails on the main thread, like ask().
  Result<std::vector<std::string>> choose_files(const AppHandle& app, const FileDialogSpec& spec) const;

  // Pages' commands: "message", "open", "save".
  std::span<const std::string_view> commands() const override;
  std::optional<Result<nlohmann::json>> invoke(AppHandle& app, std::string_view command,
                                               const nlohmann::json& args) override;
};

}  // namespace quorvel::toolkit
