#include "pelm-base/src/async/select.hpp"

#include <random>

namespace pelm_base::async {

SelectRng::SelectRng() {
  std::random_device rd;
  state_ = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace pelm_base::async
