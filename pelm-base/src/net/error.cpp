#include "pelm-base/src/net/error.hpp"

namespace pelm_base::net {

Error message_too_long(std::size_t size, std::size_t limit) {
  return Error(ErrorKind::TooLarge,
               "message too long: " + std::to_string(size) + " > " + std::to_string(limit));
}

}  // namespace pelm_base::net
