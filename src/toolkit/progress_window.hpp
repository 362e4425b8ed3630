#pragma once
// A small native window that shows the progress of work the user asked for,
// and its failure: a line saying what is being done, a bar and a line of
// detail, or a failure with one button that closes it. It blocks nothing:
// not modal, transient for one of the application's windows. Any thread may
// drive it; it is built and changed on the main thread, which takes the
// latest view a few times a second rather than every one it is given.

#include <memory>
#include <optional>
#include <string>

#include "toolkit/app.hpp"

namespace quorvel::toolkit {

struct ProgressView {
  std::string headline;
  std::string detail;  // empty: not shown
  // Done share, 0 to 1; none while it is unknown, the bar pulsing then.
  std::optional<double> fraction;
  // A failure: no bar, and a "Close" button. The window stays until it is
  // closed, and ignores later views.
  bool failed = false;
};

class ProgressWindow {
 public:
  // Opens a window titled TITLE showing VIEW, transient for window
  // PARENT_LABEL while it exists.
  static ProgressWindow open(const AppHandle& app, std::string title, std::string parent_label, ProgressView view);

  // Shows VIEW from now on, unless a failure is shown.
  void show(ProgressView view) const;
  // The window goes, whatever it shows.
  void close() const;

  struct Shared;

 private:
  ProgressWindow(AppHandle app, std::shared_ptr<Shared> shared) : app_(std::move(app)), shared_(std::move(shared)) {}

  AppHandle app_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::toolkit
