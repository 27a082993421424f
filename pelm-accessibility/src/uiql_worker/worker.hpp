// The UIQL worker process: one engine session for the process's life,
// length-prefixed query frames on standard input, outcome frames on standard
// output, nothing else written anywhere.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "libraries/quarl/quarl-core/src/input/input.hpp"
#include "libraries/quarl/quarl-core/src/provider/provider.hpp"
#include "pelm-accessibility/src/uiql/session.hpp"
#include "pelm-accessibility/src/uiql_worker/output.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_accessibility::uiql_worker {

inline constexpr std::size_t kMaxRequestBytes = 16384;

// The accessibility provider the worker serves with. Fails while this
// platform has no provider; the worker then answers "provider_unavailable".
std::expected<std::shared_ptr<quarl_core::provider::Provider>, std::string> create_provider();
// The synthetic-input provider of a worker with the input grant; null while
// this platform has none (key actions then answer "unsupported_action").
std::shared_ptr<quarl_core::input::InputProvider> create_input_provider();

// Serves frames from `in_fd` until the end of input. A null provider answers
// the first request "provider_unavailable" and ends. Success at the end of
// input between frames (and after that one answer); failure on a truncated
// or oversized request and on any write failure.
std::expected<void, IoError> serve(int in_fd, Output& out, std::string id,
                                   std::shared_ptr<quarl_core::provider::Provider> provider,
                                   std::shared_ptr<quarl_core::input::InputProvider> input,
                                   bool input_grant, uiql::Clocks clocks = {});

// The worker on standard input and output, with the platform's providers.
std::expected<void, IoError> worker_with_actions(std::string id, bool input_grant);

}  // namespace pelm_accessibility::uiql_worker
