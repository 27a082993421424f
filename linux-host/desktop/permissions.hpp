// The platform's privacy permissions of the running program (Screen
// Recording and Accessibility, and input injection, which Linux keeps apart
// from accessibility), their request prompts, and the opening of a System
// Settings pane by URL.
//
// The host store answers from what the desktop allows (DesktopAllowance,
// which the session's chooser asks of the desktop: in an X11 desktop Screen
// Recording when the X display opens and its root window can be read, input
// injection when the X server has XTEST; in a Wayland one what its
// compositor's backend serves; Accessibility when the session's
// accessibility bus answers). A desktop has no prompt to grant these, so a
// request answers the current state, and no pane opens (Linux has no System
// Settings).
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
// linux-host/test_doubles/fixture_permissions.hpp) through the chooser's
// seam.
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

// What the person's desktop allows a process of that desktop, asked of the
// desktop itself; each answer is kept for a second, as the input path asks
// on every event.
class DesktopAllowance {
 public:
  virtual ~DesktopAllowance() = default;
  virtual bool screen_capture() = 0;
  virtual bool input_injection() = 0;
  virtual bool accessibility() = 0;
};

class HostPermissions final : public PermissionStore {
 public:
  // Without a desktop (null) nothing is allowed but what the file says.
  explicit HostPermissions(std::shared_ptr<DesktopAllowance> desktop);
  HostPermissions(std::shared_ptr<DesktopAllowance> desktop, std::filesystem::path file);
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
  std::shared_ptr<DesktopAllowance> desktop_;
  std::filesystem::path file_;
  std::mutex mutex_;
  bool screen_granted_by_request_ = false;
  bool accessibility_granted_by_request_ = false;
};

// The store of this process, as the session's chooser makes it
// (linux-host/session/).
std::shared_ptr<PermissionStore> system_permissions();

}  // namespace linux_host::session_facts
