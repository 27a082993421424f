// The version of this build, as every program of it states it (`--version`,
// the User-Agents, what the backend and the updater see). The build reads
// the number from this file too (the project's and the package's version),
// so it is written here alone.
#pragma once

#include <string_view>

#define PELM_VERSION "0.1.351"

namespace pelm_base {

inline constexpr std::string_view kVersion = PELM_VERSION;
// The User-Agents of the machine service's and the RMM worker's requests.
inline constexpr std::string_view kServiceUserAgent = "pelm-service/" PELM_VERSION;
inline constexpr std::string_view kWorkerUserAgent = "pelm-rmm-worker/" PELM_VERSION;

}  // namespace pelm_base
