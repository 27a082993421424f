// The fixed locations of the system, in one place.
//
// Every absolute path that the product owns on the machine is written here
// once, as the platform names it. Code asks for `paths::system(kX)`, which is
// the literal itself in a production build. Builds made with the test hooks
// can move all of them under a test root (PELM_TEST_ROOT in the environment,
// or set_test_root), so tests never touch the real system locations; a
// production build has no such switch, so no environment can redirect a root
// service.
#pragma once

#include <filesystem>
#include <string_view>

namespace pelm_base::paths {

// Configuration, state and logs of the machine service.
inline constexpr std::string_view kMachineConfig =
    "/Library/Application Support/ZedeVIV/pelm-service.json";
inline constexpr std::string_view kMachineConfigDir = "/Library/Application Support/ZedeVIV";
// Forced provisioning values of the domain "com.zedeviv" (a configuration
// profile's managed preferences): a root-owned JSON object of forced keys.
inline constexpr std::string_view kManagedPreferences =
    "/Library/Managed Preferences/com.zedeviv.json";
// The firmware's system UUID, the machine's hardware identity.
inline constexpr std::string_view kFirmwareSystemUuid = "/sys/class/dmi/id/product_uuid";
// The machine service's launchd job.
inline constexpr std::string_view kLaunchDaemonsDir = "/Library/LaunchDaemons";
inline constexpr std::string_view kLaunchDaemonPlist =
    "/Library/LaunchDaemons/com.zedeviv.service.plist";
// The local IPC endpoint of the machine service.
inline constexpr std::string_view kIpcSocket = "/var/run/zedeviv/agent-v1.sock";
// The installed application and the installation's own directory.
inline constexpr std::string_view kApplicationBundle = "/Applications/ZedeVIV.app";
inline constexpr std::string_view kInstallDir = "/Library/ZedeVIV";
// The console device, whose owner is the user at the console.
inline constexpr std::string_view kDevConsole = "/dev/console";
// The machine's pretty name (systemd's machine-info), read for the computer name.
inline constexpr std::string_view kMachineInfo = "/etc/machine-info";
// Stand-ins of linux-host for platform facilities that Linux lacks: the
// window server's session list (a JSON file of rows), and the store of
// administrator authorizations (root-owned token files).
inline constexpr std::string_view kHostSessionList = "/var/lib/zedeviv-host/session-list.json";
inline constexpr std::string_view kHostAdminAuthorizations =
    "/var/lib/zedeviv-host/admin-authorizations";
// The privacy permissions granted to the agent (Screen Recording and
// Accessibility): a JSON object of booleans.
inline constexpr std::string_view kHostPrivacy = "/var/lib/zedeviv-host/privacy.json";

// The path of a fixed location: `literal` itself, or under the test root in
// test builds. `literal` must be absolute.
std::filesystem::path system(std::string_view literal);

// The test root in force, or an empty path.
std::filesystem::path test_root();

#ifdef PELM_TEST_HOOKS
// Sets (or, with an empty path, clears) the test root for this process. The
// environment variable PELM_TEST_ROOT gives the initial value.
void set_test_root(const std::filesystem::path& root);
inline constexpr std::string_view kTestRootVariable = "PELM_TEST_ROOT";
#endif

}  // namespace pelm_base::paths
