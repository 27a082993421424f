// Stand-in for the platform's managed (forced) preferences.
//
// On the platform, an administrator forces preference values of a domain
// with a configuration profile, and only such values count for
// provisioning. Linux has nothing of the kind, so a domain's forced values
// are one JSON object in a file that only root may write (for the product's
// domain "com.zedeviv": paths::kManagedPreferences). Every key in it is a
// forced value. The file counts only when it is a regular file (not a link)
// owned by root and writable by neither group nor others, in a directory
// owned by root that group and others cannot write either; otherwise it is
// refused as a whole, since anyone else could have put values there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"

namespace linux_host::prefs {

// The forced values of one domain, read from its file.
class ForcedValues {
 public:
  // Reads `file`. No file (or no directory) gives an empty set. A file that
  // is not protected as described above, cannot be read, is larger than
  // 1 MiB or is not a JSON object fails with a text that names the file
  // and the reason.
  static std::expected<ForcedValues, std::string> load(const std::filesystem::path& file);

  // Whether `key` is forced.
  bool is_forced(std::string_view key) const;
  // The forced value of `key`, if any (a copy; strings are wiped when
  // released).
  std::optional<pelm_base::json::Value> value(std::string_view key) const;

 private:
  pelm_base::json::Object values_;
};

}  // namespace linux_host::prefs
