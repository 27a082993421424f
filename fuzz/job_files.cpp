// Property-list job files on any content (XML or binary): the launchctl
// stand-in's job reader, from the bytes and from a file, and the RMM's
// readers of the launchd job folders and of application bundles'
// Info.plist, each over a private directory that holds the input. The two
// forms of the job reader agree; a job that reads names a label and a
// program; what the RMM reads can always be written as its JSON report.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/private_dir.hpp"
#include "linux-host/programs/launchctl/job_spec.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-rmm/src/swi/swi.hpp"

namespace {

namespace fs = std::filesystem;
namespace swi = pelm_rmm::swi;

void write(const fs::path& path, std::string_view bytes) {
  pelm_fuzz::write_file(path, bytes, 0644);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const pelm_fuzz::PrivateDir scratch("jobs");
  const fs::path& dir = scratch.path();
  fs::create_directories(dir / "LaunchDaemons");
  fs::create_directories(dir / "Applications" / "Fuzz.app" / "Contents");

  auto spec = linux_host::launchctl::parse_job_spec(bytes);
  const fs::path job = dir / "LaunchDaemons" / "com.example.fuzz.plist";
  write(job, bytes);
  auto from_file = linux_host::launchctl::read_job_spec(job);
  PELM_FUZZ_CHECK(spec.has_value() == from_file.has_value());
  if (spec) {
    PELM_FUZZ_CHECK(!spec->label.empty() && !spec->program.empty());
    PELM_FUZZ_CHECK(!spec->arguments.empty());
    PELM_FUZZ_CHECK(spec->label == from_file->label && spec->arguments == from_file->arguments);
  } else {
    PELM_FUZZ_CHECK(!spec.error().empty());
  }

  swi::ServicesReport services;
  services.services =
      swi::macos::services::collect({{dir / "LaunchDaemons", swi::ServiceScope::System}});
  PELM_FUZZ_CHECK(pelm_base::json::write(swi::write_services(services)).has_value());

  write(dir / "Applications" / "Fuzz.app" / "Contents" / "Info.plist", bytes);
  swi::ApplicationsReport apps;
  apps.applications =
      swi::macos::applications::collect({{dir / "Applications", swi::ApplicationScope::User}});
  PELM_FUZZ_CHECK(apps.applications.size() <= 1);
  PELM_FUZZ_CHECK(pelm_base::json::write(swi::write_applications(apps)).has_value());
  return 0;
}
