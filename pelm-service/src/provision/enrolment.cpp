#include "pelm-service/src/provision/enrolment.hpp"

#include <cstdlib>

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::provision {

std::filesystem::path device_store(const std::filesystem::path& config_path) {
  // The root directory has no parent either.
  std::filesystem::path dir = config_path.has_relative_path() ? config_path.parent_path() : "";
  if (dir.empty()) dir = ".";
  return dir / "device.bin";
}

std::expected<pelm_base::secret::SecretString, std::string> registration_token_from_environment() {
  const std::string name(kRegistrationTokenVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return pelm_base::secret::SecretString();
  const std::string_view text(value);
  if (!pelm_base::text::is_valid_utf8(text))
    return std::unexpected(name + " must be valid Unicode");
  if (text.empty()) return std::unexpected(name + " must not be empty when set");
  return pelm_base::secret::SecretString(text);
}

}  // namespace pelm_service::provision
