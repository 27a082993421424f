// The UI thread as the controllers see it: a place to post work to, a
// repeating timer and the event loop's run and quit. The toolkit's own loop
// (Qt's application object) implements it; tests use a plain in-process loop,
// so the controllers never need the toolkit.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "pelm-base/src/expected.hpp"

namespace pelm_agent::ui {

class UiLoop {
 public:
  virtual ~UiLoop() = default;

  // Any thread. Queues `task` to run on the UI thread, in the order of the
  // posts. False (and the task dropped) once the event loop has ended.
  virtual bool post(std::function<void()> task) = 0;

  // True on the thread that runs the event loop.
  virtual bool on_ui_thread() const = 0;

  // UI thread. Calls `tick` every `period` from within the event loop until
  // `stop_timer`. One timer per loop; a second call replaces the first.
  virtual void start_timer(std::chrono::milliseconds period, std::function<void()> tick) = 0;
  virtual void stop_timer() = 0;

  // UI thread. Runs the event loop until `quit`; returns at once when quit
  // was already asked for. An error when the loop could not run or ended
  // otherwise than by `quit` (its text says how); the caller logs it.
  virtual std::expected<void, std::string> run() = 0;

  // Any thread. Asks the event loop to end; later posts fail.
  virtual void quit() = 0;
};

}  // namespace pelm_agent::ui
