// The hand-over to the installed service: test builds may replace the one
// step that needs the product's application bundle (finding the running
// bundle), so that the hand-over can run from a test executable.
#pragma once

#ifdef PELM_TEST_HOOKS
#include <filesystem>
#include <functional>
#include <string>

#include "pelm-base/src/expected.hpp"

namespace pelm_service::runtime::testing {

using InstallSource = std::function<std::expected<std::filesystem::path, std::string>()>;
// Replaces install::source for hand_over_and_elevate (empty: the real one).
void set_install_source(InstallSource source);

}  // namespace pelm_service::runtime::testing
#endif
