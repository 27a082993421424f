// Application bundles: "<Name>.app/Contents/MacOS/<executable>".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace pelm_service::install::macos {

// The executable inside any of our bundles.
inline constexpr std::string_view kBundleExecutable = "Contents/MacOS/zedeviv";

// The bundle that holds the executable at `executable`: the directory three
// levels up, when the executable's directory is named exactly "MacOS", that
// one's parent exactly "Contents", and its parent has the extension "app"
// (case-sensitive; a name that only begins with a dot has none). Works on
// the text alone; repeated and trailing separators make no components.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

}  // namespace pelm_service::install::macos
