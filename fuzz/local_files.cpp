// The service's readers of its local files on any content, each through its
// own loader on a file in a private directory: the
// configuration, "device.bin", "handover.bin" and the managed preferences;
// "intent.json" from its bytes, as the updater reads the file and then them. A record that loads is
// stored by the service's own writer and loads again to the same record; a configuration that loads
// answers its derived addresses without failing hard.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/private_dir.hpp"
#include "linux-host/stores/managed_prefs/managed_prefs.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/device/record.hpp"
#include "pelm-service/src/device/store.hpp"
#include "pelm-service/src/install/handover.hpp"
#include "pelm-service/src/update/intent.hpp"

namespace {

namespace fs = std::filesystem;
namespace device = pelm_service::device;
namespace install = pelm_service::install::handover;

// The directory of the input being read.
const fs::path* current_dir = nullptr;
const fs::path& private_dir() { return *current_dir; }

fs::path write(std::string_view name, std::string_view bytes, mode_t mode) {
  const fs::path path = private_dir() / name;
  pelm_fuzz::write_file(path, bytes, mode);
  return path;
}

void check_config(std::string_view bytes) {
  auto config = pelm_service::config::ServiceConfig::load(write("pelm-service.json", bytes, 0644));
  if (!config) {
    PELM_FUZZ_CHECK(!config.error().to_string().empty());
    return;
  }
  (void)config->validate();
  (void)config->channel_url();
  (void)config->api_base_url();
  (void)config->gateway_url();
  PELM_FUZZ_CHECK(config->session_poll_interval().count() >= 0);
  PELM_FUZZ_CHECK(config->session_poll_interval() <= pelm_service::config::kMaxSessionPollInterval);
}

void check_device(std::string_view bytes) {
  auto record = device::load_existing_blocking(write("device.bin", bytes, 0600));
  if (!record) return;
  // What loads stores, and loads back the same.
  const fs::path copy = private_dir() / "device-copy.bin";
  auto stored = device::store_blocking(copy, *record);
  PELM_FUZZ_CHECK(stored.has_value());
  auto again = device::load_existing_blocking(copy);
  PELM_FUZZ_CHECK(again.has_value());
  PELM_FUZZ_CHECK(*again == *record);
}

void check_handover(std::string_view bytes) {
  auto record = install::read_handover_blocking(write("handover.bin", bytes, 0600));
  if (!record || !*record) return;
  PELM_FUZZ_CHECK((*record)->version == 1 && !(*record)->token.empty());
  auto encoded = install::encode_handover(**record);
  PELM_FUZZ_CHECK(encoded.has_value());
  const fs::path copy = private_dir() / "handover-copy.bin";
  PELM_FUZZ_CHECK(device::write_private_file_blocking(copy, *encoded).has_value());
  auto again = install::read_handover_blocking(copy);
  PELM_FUZZ_CHECK(again && *again);
  PELM_FUZZ_CHECK((*again)->token.expose() == (*record)->token.expose() &&
                  (*again)->gateway_url == (*record)->gateway_url &&
                  (*again)->allow_insecure_ws == (*record)->allow_insecure_ws);
}

void check_intent(std::string_view bytes) {
  namespace update = pelm_service::update;
  auto intent = update::read_intent(bytes);
  if (!intent) return;
  auto text = update::write_intent(*intent);
  PELM_FUZZ_CHECK(text.has_value());
  auto again = update::read_intent(*text);
  PELM_FUZZ_CHECK(again && *again == *intent);
}

void check_prefs(std::string_view bytes) {
  const fs::path path = write("com.zedeviv.json", bytes, 0644);
  auto forced = linux_host::prefs::ForcedValues::load(path);
  if (!forced) {
    PELM_FUZZ_CHECK(!forced.error().empty());
    return;
  }
  for (std::string_view key : {"gateway_url", "registration_token", ""}) {
    PELM_FUZZ_CHECK(forced->is_forced(key) == forced->value(key).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const pelm_fuzz::PrivateDir dir("files");
  current_dir = &dir.path();
  check_config(bytes);
  check_device(bytes);
  check_handover(bytes);
  check_intent(bytes);
  check_prefs(bytes);
  return 0;
}
