#include "pelm-service/src/install/macos/bundle.hpp"

#include <string>
#include <vector>

namespace pelm_service::install::macos {

namespace {

bool has_app_extension(std::string_view name) {
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "app";
}

}  // namespace

std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable) {
  const std::string& text = executable.native();
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // bundle, "Contents", "MacOS", executable
  if (parts.size() < 4) return std::nullopt;
  const std::size_t n = parts.size();
  if (parts[n - 2] != "MacOS" || parts[n - 3] != "Contents") return std::nullopt;
  if (!has_app_extension(parts[n - 4])) return std::nullopt;
  std::string bundle = absolute ? "/" : "";
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (i > 0) bundle += '/';
    bundle += parts[i];
  }
  return std::filesystem::path(bundle);
}

}  // namespace pelm_service::install::macos
