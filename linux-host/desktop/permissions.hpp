// The platform's privacy permissions of the running program (Screen
// Recording and Accessibility, and input injection, which Linux keeps apart
// from accessibility), their request prompts, and the opening of a System
// Settings pane by URL.
//
// The host store answers from what the desktop allows (desktop_probe.hpp):
// Screen Recording when the X display opens and its root window can be
// read, Accessibility when the session's accessibility bus answers, input
// injection when the X server has XTEST. A desktop has no prompt to grant
// these, so a request answers the current state, and no pane opens (Linux
// has no System Settings).
//
// In test builds with a test root, the JSON file at paths::kHostPermissions
// is read first, when it is a regular file owned by root or this user and
// writable by nobody else:
//
//   {"screen_recording": "granted" | "denied",
//    "accessibility": "granted" | "denied",
//    "screen_recording_request": "grant" | "deny",   what a request answers
//    "accessibility_request": "grant" | "deny",
//    "open_url": true | false}
//
// ("accessibility" answers input injection as well). A request that grants
// holds for the rest of the process; a key the file lacks is asked of the
// desktop. Tests set a store of their own (FixturePermissions, in
// linux-host/test_doubles/fixture_permissions.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace linux_host::session_facts {

class PermissionStore {
 public:
  virtual ~PermissionStore() = default;
  virtual bool screen_capture_granted() = 0;
  // Shows the prompt when the platform would; the state afterwards.
  virtual bool request_screen_capture() = 0;
  virtual bool accessibility_trusted() = 0;
  // Whether the process may post input events to the desktop.
  virtual bool input_injection_allowed() = 0;
  // With `prompt` the platform shows its prompt; the state now.
  virtual bool accessibility_trusted_with_options(bool prompt) = 0;
  virtual bool open_url(const std::string& url) = 0;
};

class HostPermissions final : public PermissionStore {
 public:
  HostPermissions();
  explicit HostPermissions(std::filesystem::path file);
  bool screen_capture_granted() override;
  bool request_screen_capture() override;
  bool accessibility_trusted() override;
  bool input_injection_allowed() override;
  bool accessibility_trusted_with_options(bool prompt) override;
  bool open_url(const std::string& url) override;

  struct FileValues {
    std::optional<bool> screen_recording;
    std::optional<bool> accessibility;
    std::optional<bool> screen_recording_request;
    std::optional<bool> accessibility_request;
    std::optional<bool> open_url;
  };
  // What the file says; nothing for every key when it is missing or not
  // trustworthy.
  FileValues read_file() const;

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  bool screen_granted_by_request_ = false;
  bool accessibility_granted_by_request_ = false;
};

std::shared_ptr<PermissionStore> system_permissions();
#ifdef PELM_TEST_HOOKS
void set_system_permissions_for_tests(std::shared_ptr<PermissionStore> store);
#endif

}  // namespace linux_host::session_facts
