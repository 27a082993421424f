// A permission store that answers what a test sets and records the calls
// (the screen-recording requests, the accessibility prompts, the URLs it was
// asked to open).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "linux-host/desktop/permissions.hpp"

namespace linux_host::session_facts {

class FixturePermissions final : public PermissionStore {
 public:
  struct Values {
    bool screen_recording = true;
    bool accessibility = true;
    bool screen_recording_request_grants = false;
    bool accessibility_request_grants = false;
    bool open_url_result = true;
    bool input_injection = true;
  };
  struct Record {
    int screen_recording_requests = 0;
    int accessibility_prompts = 0;
    std::vector<std::string> urls;
  };
  explicit FixturePermissions(Values values) : values_(values) {}
  void set(Values values);
  Record record() const;

  bool screen_capture_granted() override;
  bool request_screen_capture() override;
  bool accessibility_trusted() override;
  bool input_injection_allowed() override;
  bool accessibility_trusted_with_options(bool prompt) override;
  bool open_url(const std::string& url) override;

 private:
  mutable std::mutex mutex_;
  Values values_;
  Record record_;
};

}  // namespace linux_host::session_facts
