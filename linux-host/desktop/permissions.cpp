#include "linux-host/desktop/permissions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>

#include "pelm-base/src/paths/paths.hpp"

namespace linux_host::session_facts {

namespace {

std::optional<std::string> read_trusted(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
      st.st_size <= 65536) {
    std::string text;
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) out = std::move(text);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

std::optional<bool> word(const boost::json::object& o, std::string_view key, std::string_view yes,
                         std::string_view no) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  if (v->get_string() == yes) return true;
  if (v->get_string() == no) return false;
  return std::nullopt;
}

}  // namespace

HostPermissions::HostPermissions(std::shared_ptr<DesktopAllowance> desktop)
#ifdef PELM_TEST_HOOKS
    : HostPermissions(std::move(desktop),
                      pelm_base::paths::test_root().empty()
                          ? std::filesystem::path()
                          : pelm_base::paths::system(pelm_base::paths::kHostPermissions))
#else
    : desktop_(std::move(desktop))
#endif
{
}

HostPermissions::HostPermissions(std::shared_ptr<DesktopAllowance> desktop,
                                 std::filesystem::path file)
    : desktop_(std::move(desktop)), file_(std::move(file)) {}

HostPermissions::FileValues HostPermissions::read_file() const {
  FileValues out;
  if (file_.empty()) return out;
  const auto text = read_trusted(file_);
  if (!text) return out;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(*text, ec);
  if (ec || !doc.is_object()) return out;
  const auto& o = doc.get_object();
  out.screen_recording = word(o, "screen_recording", "granted", "denied");
  out.accessibility = word(o, "accessibility", "granted", "denied");
  out.screen_recording_request = word(o, "screen_recording_request", "grant", "deny");
  out.accessibility_request = word(o, "accessibility_request", "grant", "deny");
  if (const auto* v = o.if_contains("open_url"); v && v->is_bool()) out.open_url = v->get_bool();
  return out;
}

bool HostPermissions::screen_capture_granted() {
  {
    std::lock_guard lock(mutex_);
    if (screen_granted_by_request_) return true;
  }
  if (const auto v = read_file().screen_recording) return *v;
  return desktop_ && desktop_->screen_capture();
}

bool HostPermissions::request_screen_capture() {
  const FileValues file = read_file();
  if (screen_capture_granted()) return true;
  if (file.screen_recording_request.value_or(false)) {
    std::lock_guard lock(mutex_);
    screen_granted_by_request_ = true;
    return true;
  }
  return false;
}

bool HostPermissions::accessibility_trusted() {
  {
    std::lock_guard lock(mutex_);
    if (accessibility_granted_by_request_) return true;
  }
  if (const auto v = read_file().accessibility) return *v;
  return desktop_ && desktop_->accessibility();
}

bool HostPermissions::input_injection_allowed() {
  // The file's Accessibility stands for both, as the platform's does.
  if (const auto v = read_file().accessibility) return *v;
  return desktop_ && desktop_->input_injection();
}

bool HostPermissions::accessibility_trusted_with_options(bool prompt) {
  if (accessibility_trusted()) return true;
  if (prompt && read_file().accessibility_request.value_or(false)) {
    std::lock_guard lock(mutex_);
    accessibility_granted_by_request_ = true;
    return true;
  }
  return false;
}

bool HostPermissions::open_url(const std::string&) { return read_file().open_url.value_or(false); }

}  // namespace linux_host::session_facts
