// Fakes for the controller tests: a plain UI loop (the test thread is the
// UI thread), recording windows, a scripted platform and a log capture.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pelm-agent/src/ui/launcher_window.hpp"
#include "pelm-agent/src/ui/permissions_window.hpp"
#include "pelm-agent/src/ui/platform.hpp"
#include "pelm-agent/src/ui/registration_window.hpp"
#include "pelm-agent/src/ui/ui_loop.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_agent::ui::testing {

// Posted tasks run when the test drains them, or inside run().
class PlainLoop final : public UiLoop {
 public:
  PlainLoop() : owner_(std::this_thread::get_id()) {}
  bool post(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    tasks_.push_back(std::move(task));
    cv_.notify_all();
    return true;
  }
  bool on_ui_thread() const override { return std::this_thread::get_id() == owner_; }
  void start_timer(std::chrono::milliseconds period, std::function<void()> tick) override {
    period_ = period;
    tick_ = std::move(tick);
    next_tick_ = std::chrono::steady_clock::now() + period;
  }
  void stop_timer() override { tick_ = nullptr; }
  // The error that the next run ends with once quit (none: it ends well).
  std::optional<std::string> fail_next_run;
  std::expected<void, std::string> run() override {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        auto ready = [&] { return quit_ || !tasks_.empty(); };
        if (tick_) {
          cv_.wait_until(lock, next_tick_, ready);
        } else {
          cv_.wait(lock, ready);
        }
        if (quit_) {
          ended_ = true;
          if (fail_next_run) return std::unexpected(*std::exchange(fail_next_run, std::nullopt));
          return {};
        }
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
      }
      if (task) task();
      if (tick_ && std::chrono::steady_clock::now() >= next_tick_) {
        next_tick_ += period_;
        tick_();
      }
    }
  }
  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    ++quit_requests_;
    cv_.notify_all();
  }
  // Runs every task posted so far (and those they post).
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  // Waits up to `limit` for a posted task, then drains.
  bool wait_and_drain(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return !tasks_.empty(); })) return false;
    }
    drain();
    return true;
  }
  int quit_requests() {
    std::lock_guard lock(mu_);
    return quit_requests_;
  }

 private:
  std::thread::id owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  bool ended_ = false;
  int quit_requests_ = 0;
  std::chrono::milliseconds period_{1000};
  std::chrono::steady_clock::time_point next_tick_;
  std::function<void()> tick_;
};

class FakeLauncherWindow final : public LauncherWindow {
 public:
  std::map<std::string, std::string> text;
  std::map<std::string, bool> flag;
  std::int32_t kind = 0, seconds_left = 0;
  std::vector<LauncherConnection> rows;
  int connection_sets = 0, shows = 0, hides = 0, redraws = 0, raises = 0;
  bool shown = false;
  LauncherCallbacks cb;
  std::function<CloseAnswer()> close;

  void set_computer_id(const std::string& v) override { text["computer_id"] = v; }
  void set_version(const std::string& v) override { text["version"] = v; }
  void set_status_line(const std::string& v) override { text["status_line"] = v; }
  void set_update_notice(const std::string& v) override { text["update_notice"] = v; }
  void set_online(bool v) override { flag["online"] = v; }
  void set_install_available(bool v) override { flag["install_available"] = v; }
  void set_installing(bool v) override { flag["installing"] = v; }
  void set_install_message(const std::string& v) override { text["install_message"] = v; }
  void set_join_available(bool v) override { flag["join_available"] = v; }
  void set_joining(bool v) override { flag["joining"] = v; }
  void set_join_token_locked(bool v) override { flag["join_token_locked"] = v; }
  void set_join_message(const std::string& v) override { text["join_message"] = v; }
  void set_unattended_available(bool v) override { flag["unattended_available"] = v; }
  void set_unattended_enabled(bool v) override { flag["unattended_enabled"] = v; }
  void set_unattended_pending(bool v) override { flag["unattended_pending"] = v; }
  void set_password_editor_open(bool v) override { flag["password_editor_open"] = v; }
  void set_unattended_message(const std::string& v) override { text["unattended_message"] = v; }
  void set_permissions_required(bool v) override { flag["permissions_required"] = v; }
  void set_has_screen_recording(bool v) override { flag["has_screen_recording"] = v; }
  void set_has_accessibility(bool v) override { flag["has_accessibility"] = v; }
  void set_service_connected(bool v) override { flag["service_connected"] = v; }
  void set_prompt_kind(std::int32_t v) override { kind = v; }
  void set_prompt_title(const std::string& v) override { text["prompt_title"] = v; }
  void set_prompt_message(const std::string& v) override { text["prompt_message"] = v; }
  void set_prompt_seconds_left(std::int32_t v) override { seconds_left = v; }
  void set_connections(std::vector<LauncherConnection> r) override {
    rows = std::move(r);
    ++connection_sets;
  }
  std::int32_t prompt_kind() const override { return kind; }
  std::vector<LauncherConnection> connections() const override { return rows; }
  bool visible() const override { return shown; }
  void show() override {
    shown = true;
    ++shows;
  }
  void hide() override {
    shown = false;
    ++hides;
  }
  void raise() override {
    shown = true;
    ++raises;
  }
  void request_redraw() override { ++redraws; }
  void set_callbacks(LauncherCallbacks c) override { cb = std::move(c); }
  void set_close_requested(std::function<CloseAnswer()> h) override { close = std::move(h); }
};

class FakePermissionsWindow final : public PermissionsWindow {
 public:
  bool known = false, screen = false, accessibility = false, queries = false, shown = false;
  std::string status;
  int shows = 0, hides = 0;
  PermissionsCallbacks cb;
  std::function<CloseAnswer()> close;
  void set_status_known(bool v) override { known = v; }
  void set_screen_recording_granted(bool v) override { screen = v; }
  void set_accessibility_granted(bool v) override { accessibility = v; }
  void set_accessibility_queries_allowed(bool v) override { queries = v; }
  void set_status_text(const std::string& v) override { status = v; }
  void show() override {
    shown = true;
    ++shows;
  }
  void hide() override {
    shown = false;
    ++hides;
  }
  void request_redraw() override {}
  void set_callbacks(PermissionsCallbacks c) override { cb = std::move(c); }
  void set_close_requested(std::function<CloseAnswer()> h) override { close = std::move(h); }
};

class FakeRegistrationWindow final : public RegistrationWindow {
 public:
  std::int32_t stage = -1;
  std::string gateway_url, error_message, agent_register_id, expires_at, agent_version;
  bool gateway_locked = false, token_locked = false, shown = false;
  int hides = 0;
  RegistrationCallbacks cb;
  std::function<CloseAnswer()> close;
  void set_stage(std::int32_t v) override { stage = v; }
  void set_gateway_url(const std::string& v) override { gateway_url = v; }
  void set_gateway_locked(bool v) override { gateway_locked = v; }
  void set_token_locked(bool v) override { token_locked = v; }
  void set_error_message(const std::string& v) override { error_message = v; }
  void set_agent_register_id(const std::string& v) override { agent_register_id = v; }
  void set_expires_at(const std::string& v) override { expires_at = v; }
  void set_agent_version(const std::string& v) override { agent_version = v; }
  std::expected<void, std::string> show() override {
    shown = true;
    return {};
  }
  void hide() override {
    shown = false;
    ++hides;
  }
  void set_callbacks(RegistrationCallbacks c) override { cb = std::move(c); }
  void set_close_requested(std::function<CloseAnswer()> h) override { close = std::move(h); }
};

// A held authorization that reports when it is freed.
class FakeGrant final : public AdminGrant {
 public:
  FakeGrant(std::optional<std::string> form, std::shared_ptr<int> freed)
      : form_(std::move(form)), freed_(std::move(freed)) {}
  ~FakeGrant() override { ++*freed_; }
  std::optional<std::string> external_form() const override { return form_; }

 private:
  std::optional<std::string> form_;
  std::shared_ptr<int> freed_;
};

class FakePlatform final : public UiPlatform {
 public:
  enum class Admin { grant, cancel, fail, no_form };

  std::mutex mu;
  bool in_session = true;
  bool screen = true;
  bool accessibility = true;
  bool queries = true;
  bool active = false;
  bool grant_on_request = false;
  Admin admin = Admin::grant;
  std::string form = std::string(64, 'a');
  std::shared_ptr<int> freed = std::make_shared<int>(0);
  int admin_prompts = 0;
  std::vector<std::string> panes;
  std::vector<std::string> requests;
  std::vector<bool> foreground;
  std::optional<bool> dock;

  pelm_platform::mac::SessionContext launch_context() override {
    pelm_platform::mac::SessionContext c;
    c.cgs_session = 257;
    c.audit_session = 100;
    c.uid = 501;
    c.valid = c.audit_bound = c.login_done = c.on_console = true;
    return c;
  }
  bool permission_ui_session_matches(std::string_view) override {
    std::lock_guard lock(mu);
    return in_session;
  }
  bool service_ui_session_matches(std::string_view) override {
    std::lock_guard lock(mu);
    return in_session;
  }
  bool screen_recording_granted() override {
    std::lock_guard lock(mu);
    return screen;
  }
  bool accessibility_granted() override {
    std::lock_guard lock(mu);
    return accessibility;
  }
  bool accessibility_queries_allowed() override {
    std::lock_guard lock(mu);
    return queries;
  }
  void request_screen_recording() override {
    std::lock_guard lock(mu);
    requests.push_back("screen_recording");
    if (grant_on_request) screen = true;
  }
  void request_accessibility() override {
    std::lock_guard lock(mu);
    requests.push_back("accessibility");
    if (grant_on_request) accessibility = true;
  }
  void open_privacy_pane(std::string_view url) override {
    std::lock_guard lock(mu);
    panes.emplace_back(url);
  }
  bool application_is_active() override {
    std::lock_guard lock(mu);
    return active;
  }
  void set_dock_icon_visible(bool v) override {
    std::lock_guard lock(mu);
    dock = v;
  }
  void set_permissions_window_foreground(bool v) override {
    std::lock_guard lock(mu);
    foreground.push_back(v);
  }
  std::expected<std::unique_ptr<AdminGrant>, AdminError> acquire_admin(
      const std::string&) override {
    std::lock_guard lock(mu);
    ++admin_prompts;
    switch (admin) {
      case Admin::cancel:
        return std::unexpected(AdminError{true, -60006});
      case Admin::fail:
        return std::unexpected(AdminError{false, -60005});
      case Admin::no_form:
        return std::make_unique<FakeGrant>(std::nullopt, freed);
      case Admin::grant:
        break;
    }
    return std::make_unique<FakeGrant>(form, freed);
  }
  void set(std::function<void(FakePlatform&)> f) {
    std::lock_guard lock(mu);
    f(*this);
  }
};

class LogCapture final : public pelm_base::log::Subscriber {
 public:
  static std::shared_ptr<LogCapture> install() {
    pelm_base::log::reset_for_tests();
    auto c = std::make_shared<LogCapture>();
    (void)pelm_base::log::install(c);
    return c;
  }
  bool enabled(std::string_view, pelm_base::log::Level) const noexcept override { return true; }
  void record(const pelm_base::log::Event& e) noexcept override {
    std::string line;
    pelm_base::log::append_fields(line, e.message, e.fields);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pelm_agent::ui::testing
