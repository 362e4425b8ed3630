#pragma once
// The shell's entry, its setup hook and its run-event hook.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/server.hpp"
#include "toolkit/app.hpp"

namespace quorvel::shell {

// Assembles the application and runs it; the process ends inside the event
// loop, so this never returns.
[[noreturn]] void run();

// Runs ASSEMBLE on a thread of its own with an 8 MiB stack and waits for it.
// A failure writes one line and ends the process with status 101.
toolkit::Context assemble_on_context_thread(const std::function<Result<toolkit::Context>()>& assemble);

// The application's services, in the order in which they are set up and see
// run events: the update client, process control, dialogs. The shell and the
// test programs built like it register them here.
std::vector<std::unique_ptr<toolkit::Service>> services();
void register_services(toolkit::Builder& builder);

// The setup hook: files STARTED for the kill at exit, waits until it is
// ready and opens the main window on its page.
Result<void> setup(toolkit::AppHandle& app, StartedServer started);
// The same for a server it starts itself, for programs that start none
// before the toolkit.
Result<void> setup(toolkit::AppHandle& app);
void on_run_event(toolkit::AppHandle& app, const toolkit::RunEvent& event);

}  // namespace quorvel::shell
