// What KWin answers the agent, on any content: the globals of its registry
// (one "interface version" per line, the part before the first empty line)
// and a desktop entry (the rest), as the probe and the grant's reader take
// them. A desktop with KDE's signs is KWin's; KWin's answer refuses the agent
// exactly when it lacks the screen cast or fake input with keys, and never
// refuses a probe that cannot see KWin's grants; the entry grants an
// executable exactly when the folder that holds it is found to.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/private_dir.hpp"
#include "linux-host/facilities/kwin/desktop_grant.hpp"
#include "linux-host/facilities/wayland/backend_probe.hpp"
#include "linux-host/session/backend_choice.hpp"

namespace {

namespace fs = std::filesystem;
namespace wl = linux_host::wayland;
namespace choice = linux_host::session;
namespace kw = linux_host::kwin;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t split = bytes.find("\n\n");
  const std::string_view globals = bytes.substr(0, split);
  const std::string_view entry =
      split == std::string_view::npos ? std::string_view() : bytes.substr(split + 2);

  wl::BackendProbe probe;
  probe.wayland_connects = true;
  std::size_t start = 0;
  while (start < globals.size()) {
    std::size_t end = globals.find('\n', start);
    if (end == std::string_view::npos) end = globals.size();
    const std::string_view line = globals.substr(start, end - start);
    const std::size_t space = line.rfind(' ');
    std::uint32_t version = 0;
    if (space != std::string_view::npos) {
      for (const char c : line.substr(space + 1)) {
        if (c < '0' || c > '9') break;
        version = version * 10 + static_cast<std::uint32_t>(c - '0');
      }
    }
    wl::note_global(probe, line.substr(0, space), version);
    start = end + 1;
  }
  if (probe.kde_globals) PELM_FUZZ_CHECK(choice::backend_of(probe) == choice::Backend::kwin);
  if (choice::backend_of(probe) == choice::Backend::kwin) {
    PELM_FUZZ_CHECK(choice::refusal_of(probe).empty() == probe.kwin_granted());
    PELM_FUZZ_CHECK(choice::serves_screen_capture(probe) == probe.kwin_screencast);
    wl::BackendProbe other = probe;
    other.own_grants = false;
    PELM_FUZZ_CHECK(choice::refusal_of(other).empty());
    PELM_FUZZ_CHECK(choice::serves_screen_capture(other) && choice::serves_input(other));
  }

  const kw::Grant grant = kw::read_grant(entry);
  if (grant.grants(grant.exec)) PELM_FUZZ_CHECK(grant.screencast && grant.fake_input);
  const pelm_fuzz::PrivateDir scratch("kwin");
  fs::create_directories(scratch.path() / "applications");
  pelm_fuzz::write_file(scratch.path() / "applications" / "fuzz.desktop", entry, 0644);
  const std::string executable = grant.exec.empty() ? "/opt/fuzz/zedeviv" : grant.exec;
  const std::string problem = kw::grant_problem(executable, {scratch.path()});
  // (An entry past the reader's limit is no entry.)
  if (entry.size() <= 4096) PELM_FUZZ_CHECK(problem.empty() == grant.grants(executable));
  return 0;
}
