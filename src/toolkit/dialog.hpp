#pragma once
// Native message dialogs, the toolkit's dialog service. A dialog is created
// and shown on the main thread; a caller on another thread waits for the
// answer while the event loop goes on.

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
  // false. Must not be called on the main thread, which it would block.
  bool ask(const AppHandle& app, const MessageDialogSpec& spec) const;

  struct FileDialogSpec {
    std::string title;
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::string default_path;
  };
  // The chosen paths; empty when the dialog was cancelled. Blocks like ask().
  std::vector<std::string> choose_files(const AppHandle& app, const FileDialogSpec& spec) const;

  // Pages' commands: "message", "open", "save".
  std::optional<Result<nlohmann::json>> invoke(AppHandle& app, std::string_view command,
                                               const nlohmann::json& args) override;
};

// Process control: the pages' commands "exit" and "restart".
class ProcessService final : public Service {
 public:
  std::string_view name() const override { return "process"; }
  std::optional<Result<nlohmann::json>> invoke(AppHandle& app, std::string_view command,
                                               const nlohmann::json& args) override;
};

}  // namespace quorvel::toolkit
