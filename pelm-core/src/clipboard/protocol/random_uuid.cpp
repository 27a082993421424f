#include "pelm-base/src/uuid/uuid.hpp"
#include "pelm-core/src/clipboard/protocol/protocol.hpp"

namespace pelm_core::clipboard::protocol {

Uuid random_uuid() { return pelm_base::uuid::random_v4_bytes(); }

}  // namespace pelm_core::clipboard::protocol
