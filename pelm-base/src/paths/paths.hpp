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
// The job files (recovery markers) of the machine service's launchd jobs.
inline constexpr std::string_view kLaunchAgentsDir = "/var/run/zedeviv/launch-agents";
// The installed application and the installation's own directory.
inline constexpr std::string_view kApplicationBundle = "/Applications/ZedeVIV.app";
// The folders that the software inventory reads (application bundles and
// launchd job files).
inline constexpr std::string_view kApplicationsDir = "/Applications";
inline constexpr std::string_view kUtilitiesDir = "/Applications/Utilities";
inline constexpr std::string_view kSystemApplicationsDir = "/System/Applications";
inline constexpr std::string_view kSystemLaunchDaemonsDir = "/System/Library/LaunchDaemons";
inline constexpr std::string_view kSystemLaunchAgentsDir = "/System/Library/LaunchAgents";
inline constexpr std::string_view kLibraryLaunchAgentsDir = "/Library/LaunchAgents";
// The parents of the trash folders: the users' home folders and the mounted
// volumes.
inline constexpr std::string_view kUsersDir = "/Users";
inline constexpr std::string_view kVolumesDir = "/Volumes";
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
// The privacy permissions of the session (Screen Recording, Accessibility) as a
// JSON file that stands in for the platform's privacy database.
inline constexpr std::string_view kHostPermissions = "/var/lib/zedeviv-host/permissions.json";
// The audit session of a process, which Linux keeps in /proc.
inline constexpr std::string_view kProcSelfSessionId = "/proc/self/sessionid";
// The platform's launchd control tool. Linux has no launchd: the program that
// runs in its place is our own stand-in, found with tool(kLaunchctl).
inline constexpr std::string_view kLaunchctl = "/bin/launchctl";
// Where the launchctl stand-in keeps its loaded jobs (root-owned).
inline constexpr std::string_view kLaunchctlStateDir = "/var/lib/zedeviv-host/launchctl";
// The users' private runtime directories (<dir>/<uid>); the launchctl
// stand-in keeps a user's own gui-domain jobs there.
inline constexpr std::string_view kUserRuntimeDir = "/run/user";

// The system-facts tool, whose "kern.osproductversion" gives the operating
// system's version. Run by its full path, never looked up on PATH.
inline constexpr std::string_view kSysctl = "/usr/sbin/sysctl";

// Tools of the installation and the self-update. The disk-image tool and the
// metadata-keeping copier have no Linux equal: the programs of those names
// are our stand-ins, found with tool(). The other three Debian has itself,
// under the locations of its own given by host_tool().
inline constexpr std::string_view kHdiutil = "/usr/bin/hdiutil";
inline constexpr std::string_view kDitto = "/usr/bin/ditto";
inline constexpr std::string_view kInstallTool = "/usr/bin/install";
inline constexpr std::string_view kChown = "/usr/sbin/chown";
inline constexpr std::string_view kChmod = "/bin/chmod";
inline constexpr std::string_view kHostInstallTool = "/usr/bin/install";
inline constexpr std::string_view kHostChown = "/usr/bin/chown";
inline constexpr std::string_view kHostChmod = "/usr/bin/chmod";
// The group of the administrators, which owns the installed files. The
// platform calls it "wheel"; Debian has none of that name, and its
// administrators are the group "sudo".
inline constexpr std::string_view kAdminGroup = "sudo";
// The desktop's tool that runs a program as root after asking for an
// administrator's password (the stand-in of the administrator prompt).
inline constexpr std::string_view kPkexec = "/usr/bin/pkexec";

// The path of a fixed location: `literal` itself, or under the test root in
// test builds. `literal` must be absolute.
std::filesystem::path system(std::string_view literal);

// The program to run for a platform tool such as kLaunchctl: the file of the
// same name in the stand-in tools directory. That directory is a setting of
// the build (PELM_LINUX_TOOLS_DIR): the build tree's linux-host/programs in
// builds with tests, an install prefix such as /usr/libexec/zedeviv
// otherwise. It never depends on the environment or on the test root.
std::filesystem::path tool(std::string_view literal);

// The stand-in tools directory of this build.
std::filesystem::path tools_dir();

// The program to run for any tool that the platform names by `literal`: the
// host's own location for kInstallTool, kChown and kChmod, the stand-in
// (tool()) for every other. Never under the test root.
std::filesystem::path host_tool(std::string_view literal);

// The test root in force, or an empty path.
std::filesystem::path test_root();

#ifdef PELM_TEST_HOOKS
// Sets (or, with an empty path, clears) the test root for this process. The
// environment variable PELM_TEST_ROOT gives the initial value.
void set_test_root(const std::filesystem::path& root);
inline constexpr std::string_view kTestRootVariable = "PELM_TEST_ROOT";
#endif

}  // namespace pelm_base::paths
