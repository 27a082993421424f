// The interface between the executable and the shared objects that the
// bundle keeps in ZedeVIV.app/Contents/Frameworks. A module exports one C
// function, its entry, which returns a table of plain functions; the two
// sides share no class layout and no state, each keeping its own copy of the
// libraries it was linked with.
#pragma once

#include <cstdint>

extern "C" {

// The table of both agent modules. The agent module holds the session
// agents and the accessibility workers (the WebRTC library, the codecs and
// the accessibility provider); the windows module holds the window roles,
// the settings preview and launcher mode (the toolkit). The machine service
// maps neither, and a session agent does not map the toolkit.
struct ZedevivAgentModule {
  // kZedevivAgentModuleVersion; `size` is sizeof(ZedevivAgentModule).
  std::uint32_t version;
  std::uint32_t size;
  // The arguments that follow "agent", valid UTF-8; returns the exit status.
  int (*run_agent)(int argc, const char* const* argv);
  // Launcher mode (no arguments); returns the exit status. Null in the
  // agent module.
  int (*run_launcher)();
};

typedef const ZedevivAgentModule* (*ZedevivAgentModuleEntry)();

}  // extern "C"

namespace zedeviv::modules {

inline constexpr std::uint32_t kZedevivAgentModuleVersion = 2;
inline constexpr const char* kAgentModuleFile = "libzedeviv_agent.so";
inline constexpr const char* kAgentModuleEntry = "zedeviv_agent_module";
inline constexpr const char* kWindowsModuleFile = "libzedeviv_windows.so";
inline constexpr const char* kWindowsModuleEntry = "zedeviv_windows_module";

}  // namespace zedeviv::modules
