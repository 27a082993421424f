// The version of this build, as the backend, the updater and `--version`
// see it: the project's version, which the build gives (the package is
// numbered by it too).
#pragma once

#include <string_view>

#ifndef PELM_SERVICE_VERSION
#error "PELM_SERVICE_VERSION is given by the build"
#endif

namespace pelm_service {

inline constexpr std::string_view kServiceVersion = PELM_SERVICE_VERSION;
// The User-Agent of every request the service makes.
inline constexpr std::string_view kServiceUserAgent = "pelm-service/" PELM_SERVICE_VERSION;

}  // namespace pelm_service
