// The version of this build, as the backend, the updater and `--version`
// see it. The build reads the number from this file too (the project's and
// the package's version), so it is written here alone.
#pragma once

#include <string_view>

#define PELM_SERVICE_VERSION "0.1.351"

namespace pelm_service {

inline constexpr std::string_view kServiceVersion = PELM_SERVICE_VERSION;
// The User-Agent of every request the service makes.
inline constexpr std::string_view kServiceUserAgent = "pelm-service/" PELM_SERVICE_VERSION;

}  // namespace pelm_service
