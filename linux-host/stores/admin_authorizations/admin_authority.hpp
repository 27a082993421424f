// Stand-in for the platform's administrator authorization check: does an
// authorization, handed over in its 32-byte external form by a process of the
// person at the computer, already hold administrator rights (without any
// prompt)?
//
// Linux has no such token, so the stand-in keeps a store of them that only
// root can write: a directory of files, one per authorization, named by the
// external form in lower-case hex. It fails closed: a token counts only when
// the store is a real directory owned by root that nobody else may list or
// write (an entry's name is the form itself), and the token file is a
// regular file (not a link) owned by root with mode 0600, whose content, an
// expiry time in Unix seconds, lies in the future.
// No user process can mint one; the privileged side that authenticates the
// administrator writes them.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <span>

namespace linux_host::admin {

using ExternalForm = std::array<std::uint8_t, 32>;

class AdminAuthority {
 public:
  virtual ~AdminAuthority() = default;
  // Whether the authorization holds the administrator right now.
  virtual bool holds_admin_right(std::span<const std::uint8_t, 32> external_form) = 0;
};

class TokenStoreAuthority final : public AdminAuthority {
 public:
  using WallClock = std::function<std::int64_t()>;  // Unix seconds

  // The fixed store (under the test root in test builds), the real clock.
  TokenStoreAuthority();
  TokenStoreAuthority(std::filesystem::path store, WallClock now);

  bool holds_admin_right(std::span<const std::uint8_t, 32> external_form) override;

 private:
  std::filesystem::path store_;
  WallClock now_;
};

}  // namespace linux_host::admin
