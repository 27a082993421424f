#include "pelm-agent/src/attempt/attempt_config.hpp"

#include <algorithm>

namespace pelm_agent::session {

bool AttemptConfig::allows_capability(std::string_view capability) const {
  return std::find(granted_capabilities.begin(), granted_capabilities.end(), capability) !=
         granted_capabilities.end();
}

void wipe_secret(std::string& text) { pelm_base::secret::wipe(text); }
void wipe_secret(pelm_base::secret::WipedString& text) { pelm_base::secret::wipe(text); }
void wipe_secret(pelm_base::secret::SecretString& text) {
  text = pelm_base::secret::SecretString();
}

}  // namespace pelm_agent::session
