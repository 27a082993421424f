// A controller's way to the UI thread that may outlive the event loop: the
// run function attaches its UiLoop, and detaches it before the loop object
// goes away. Posts and quit requests after that are dropped.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "pelm-agent/src/ui/ui_loop.hpp"

namespace pelm_agent::ui {

class UiHandle {
 public:
  UiHandle() = default;
  explicit UiHandle(UiLoop* loop) : loop_(loop) {}

  void attach(UiLoop* loop) {
    std::lock_guard lock(mu_);
    loop_ = loop;
  }
  void detach() { attach(nullptr); }

  // False when there is no loop or it has ended; the task is dropped then.
  bool post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    return loop_ != nullptr && loop_->post(std::move(task));
  }
  void quit() {
    std::lock_guard lock(mu_);
    if (loop_ != nullptr) loop_->quit();
  }

 private:
  std::mutex mu_;
  UiLoop* loop_ = nullptr;
};

}  // namespace pelm_agent::ui
