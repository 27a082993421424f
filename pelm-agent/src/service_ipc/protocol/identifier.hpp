// Identifiers of the local link (attempt ids, connection ids, request ids):
// 1 to 128 bytes, each an ASCII letter, an ASCII digit, "-", "." or "_".
#pragma once

#include <string_view>

namespace pelm_agent::service_ipc::protocol {

bool identifier_valid(std::string_view text);

}  // namespace pelm_agent::service_ipc::protocol
