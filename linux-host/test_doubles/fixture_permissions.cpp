#include "linux-host/test_doubles/fixture_permissions.hpp"

namespace linux_host::session_facts {

void FixturePermissions::set(Values values) {
  std::lock_guard lock(mutex_);
  values_ = values;
}

FixturePermissions::Record FixturePermissions::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

bool FixturePermissions::screen_capture_granted() {
  std::lock_guard lock(mutex_);
  return values_.screen_recording;
}

bool FixturePermissions::request_screen_capture() {
  std::lock_guard lock(mutex_);
  ++record_.screen_recording_requests;
  if (values_.screen_recording_request_grants) values_.screen_recording = true;
  return values_.screen_recording;
}

bool FixturePermissions::accessibility_trusted() {
  std::lock_guard lock(mutex_);
  return values_.accessibility;
}

bool FixturePermissions::input_injection_allowed() {
  std::lock_guard lock(mutex_);
  // A fixture that denies Accessibility denies injection with it, as the
  // platform's one permission does.
  return values_.accessibility && values_.input_injection;
}

bool FixturePermissions::accessibility_trusted_with_options(bool prompt) {
  std::lock_guard lock(mutex_);
  if (prompt) {
    ++record_.accessibility_prompts;
    if (values_.accessibility_request_grants) values_.accessibility = true;
  }
  return values_.accessibility;
}

bool FixturePermissions::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  record_.urls.push_back(url);
  return values_.open_url_result;
}

}  // namespace linux_host::session_facts
