#include "linux-host/stores/admin_authorizations/external_form.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "linux-host/stores/admin_authorizations/admin_authority.hpp"
#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/secret/random.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace linux_host::authorization {

namespace {

// Run as root through the prompt: $1 the store, $2 the entry's name, $3 its
// content. Every argument is data; the script itself never changes.
// The store is root's alone: the entries' names are the forms themselves,
// so whoever could list it could present a form that is not theirs.
constexpr const char* kRegisterScript =
    "set -e\n"
    "umask 077\n"
    "[ -d \"$1\" ] || mkdir -p \"$1\"\n"
    "chmod 0700 \"$1\"\n"
    "t=\"$1/.$2.tmp\"\n"
    "rm -f \"$t\"\n"
    "printf '%s\\n' \"$3\" > \"$t\"\n"
    "mv -f \"$t\" \"$1/$2\"\n";

bool write_as_root(const std::filesystem::path& store, const std::string& name,
                   const std::string& content) {
  if (!pelm_base::fs::create_directories(store, 0700)) return false;
  if (::chmod(store.c_str(), 0700) != 0) return false;
  pelm_base::fs::AtomicWriteOptions options;
  options.mode = 0600;
  options.owner = 0;
  options.group = 0;
  return pelm_base::fs::write_atomic(store / name, content + "\n", options).has_value();
}

}  // namespace

std::string hex(const ExternalForm& form) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const std::uint8_t b : form) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::expected<ExternalForm, std::int32_t> register_external_form(
    admin_prompt::Authorization& authorization, const std::filesystem::path& store) {
  ExternalForm form{};
  pelm_base::secret::fill_random(std::as_writable_bytes(std::span(form)));
  std::string name = hex(form);
  const std::string expiry =
      std::to_string(static_cast<std::int64_t>(::time(nullptr)) + kValiditySeconds);
  bool registered = false;
  if (::geteuid() == 0) {
    registered = write_as_root(store, name, expiry);
  } else {
    admin_prompt::PrivilegedOutput output;
    const std::int32_t status = authorization.execute_with_privileges(
        "/bin/sh", {"-c", kRegisterScript, "sh", store.string(), name, expiry}, output);
    if (status != admin_prompt::kStatusSuccess) {
      pelm_base::secret::wipe(name);
      pelm_base::secret::secure_zero(form.data(), form.size());
      return std::unexpected(status);
    }
    // The script's outcome shows in the store itself.
    admin::TokenStoreAuthority check(store,
                                     [] { return static_cast<std::int64_t>(::time(nullptr)); });
    registered = check.holds_admin_right(form);
  }
  pelm_base::secret::wipe(name);
  if (!registered) {
    pelm_base::secret::secure_zero(form.data(), form.size());
    return std::unexpected(admin_prompt::kStatusInternal);
  }
  return form;
}

std::expected<ExternalForm, std::int32_t> register_external_form(
    admin_prompt::Authorization& authorization) {
  return register_external_form(
      authorization, pelm_base::paths::system(pelm_base::paths::kHostAdminAuthorizations));
}

}  // namespace linux_host::authorization
