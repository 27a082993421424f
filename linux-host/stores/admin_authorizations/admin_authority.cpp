#include "linux-host/stores/admin_authorizations/admin_authority.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "pelm-base/src/paths/paths.hpp"

namespace linux_host::admin {

namespace {

std::int64_t unix_now() { return static_cast<std::int64_t>(::time(nullptr)); }

bool store_is_secure(const std::filesystem::path& store) {
  struct stat st {};
  if (::lstat(store.c_str(), &st) != 0) return false;
  // Nobody but root may change it, nor list it: an entry's name is the form
  // that holds the right.
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0;
}

// The expiry in a token file: decimal Unix seconds, optionally followed by a
// line feed. Nothing on anything else.
std::optional<std::int64_t> read_expiry(int fd) {
  char buf[32];
  std::size_t len = 0;
  while (len < sizeof buf) {
    const ssize_t n = ::read(fd, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len == sizeof buf) return std::nullopt;
  if (len > 0 && buf[len - 1] == '\n') --len;
  if (len == 0) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(buf, buf + len, value);
  if (ec != std::errc() || end != buf + len) return std::nullopt;
  return value;
}

}  // namespace

TokenStoreAuthority::TokenStoreAuthority()
    : TokenStoreAuthority(pelm_base::paths::system(pelm_base::paths::kHostAdminAuthorizations),
                          &unix_now) {}

TokenStoreAuthority::TokenStoreAuthority(std::filesystem::path store, WallClock now)
    : store_(std::move(store)), now_(std::move(now)) {}

bool TokenStoreAuthority::holds_admin_right(std::span<const std::uint8_t, 32> external_form) {
  if (!store_is_secure(store_)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(64);
  for (const std::uint8_t b : external_form) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0x0f]);
  }
  const std::filesystem::path token = store_ / name;
  const int fd = ::open(token.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool granted = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
      (st.st_mode & 07777) == 0600) {
    const auto expiry = read_expiry(fd);
    granted = expiry.has_value() && now_() < *expiry;
  }
  ::close(fd);
  return granted;
}

}  // namespace linux_host::admin
