#include "pelm-base/src/async/select.hpp"

#include <random>

namespace pelm_base::async {

SelectRng::SelectRng() {
  std::random_device rd;
  state_ = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

namespace detail {

SelectRng& thread_rng() {
  thread_local SelectRng rng;
  return rng;
}

}  // namespace detail

}  // namespace pelm_base::async
