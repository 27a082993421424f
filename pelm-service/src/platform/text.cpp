#include "pelm-service/src/platform/text.hpp"

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::platform {

std::string trimmed_lowercase(std::string_view text) {
  return pelm_base::text::ascii_lowercase(pelm_base::text::trim_unicode_whitespace(text));
}

}  // namespace pelm_service::platform
