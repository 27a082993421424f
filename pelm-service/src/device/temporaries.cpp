#include "pelm-service/src/device/temporaries.hpp"

#include <cstdint>
#include <string>

#include "pelm-base/src/fs/fs.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/config/config.hpp"

namespace pelm_service::device {

namespace {

constexpr std::string_view kTarget = "pelm_service::device";

}  // namespace

std::vector<std::filesystem::path> replaced_private_files(
    const std::filesystem::path& device_path) {
  std::filesystem::path dir = device_path.parent_path();
  if (dir.empty()) dir = ".";
  return {
      device_path,
      dir / config::kHandoverFile,
      dir / config::kUpdatesFolder / config::kIntentFile,
  };
}

std::size_t remove_stale_temporaries_blocking(const std::filesystem::path& path) {
  const std::size_t removed = pelm_base::fs::remove_stale_temporaries(path);
  if (removed > 0) {
    PELM_INFO(kTarget, "removed temporary files left by an interrupted write",
              {"file", path.string()}, {"count", static_cast<std::uint64_t>(removed)});
  }
  return removed;
}

std::size_t remove_private_temporaries_blocking(const std::filesystem::path& device_path) {
  std::size_t removed = 0;
  for (const auto& file : replaced_private_files(device_path)) {
    removed += remove_stale_temporaries_blocking(file);
  }
  return removed;
}

}  // namespace pelm_service::device
