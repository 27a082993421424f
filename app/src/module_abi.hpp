// The interface between the executable and the shared objects that the
// bundle keeps in ZedeVIV.app/Contents/Frameworks. A module exports one C
// function, its entry, which returns a table of plain functions; the two
// sides share no class layout and no state, each keeping its own copy of the
// libraries it was linked with.
#pragma once

#include <cstdint>

extern "C" {

// The agent module: the session agents, the window roles and the
// accessibility workers (everything after "agent"), and launcher mode. It
// holds the toolkit, the WebRTC library, the codecs and the accessibility
// provider, none of which the machine service maps.
struct ZedevivAgentModule {
  // kZedevivAgentModuleVersion; `size` is sizeof(ZedevivAgentModule).
  std::uint32_t version;
  std::uint32_t size;
  // The arguments that follow "agent", valid UTF-8; returns the exit status.
  int (*run_agent)(int argc, const char* const* argv);
  // Launcher mode (no arguments); returns the exit status.
  int (*run_launcher)();
};

typedef const ZedevivAgentModule* (*ZedevivAgentModuleEntry)();

}  // extern "C"

namespace zedeviv::modules {

inline constexpr std::uint32_t kZedevivAgentModuleVersion = 1;
inline constexpr const char* kAgentModuleFile = "libzedeviv_agent.so";
inline constexpr const char* kAgentModuleEntry = "zedeviv_agent_module";

}  // namespace zedeviv::modules
