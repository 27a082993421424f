#include "pelm-accessibility/src/uiql_worker/worker.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/src/input/input.hpp"
#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-accessibility/src/uiql_worker/write_outcome.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_accessibility::uiql_worker {

namespace {

enum class ReadEnd { Complete, Eof, Error };

// Reads exactly `n` bytes unless the input ends or fails first.
ReadEnd read_exact(int fd, std::uint8_t* buffer, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buffer + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::Error;
    }
    if (r == 0) return ReadEnd::Eof;
    got += static_cast<std::size_t>(r);
  }
  return ReadEnd::Complete;
}

IoError input_error(std::string_view what) { return IoError{std::string(what)}; }

std::uint32_t be32(const std::array<std::uint8_t, 4>& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

std::expected<std::shared_ptr<quarl_core::provider::Provider>, std::string> create_provider() {
  auto provider = quarl_macos::ax::MacOSProvider::create();
  if (!provider) return std::unexpected(provider.error().to_string());
  return std::shared_ptr<quarl_core::provider::Provider>(std::move(*provider));
}

std::shared_ptr<quarl_core::input::InputProvider> create_input_provider() {
  return quarl_macos::input::MacOSInputProvider::create();
}

std::expected<void, IoError> serve(int in_fd, Output& out, std::string id,
                                   std::shared_ptr<quarl_core::provider::Provider> provider,
                                   std::shared_ptr<quarl_core::input::InputProvider> input,
                                   bool input_grant, uiql::Clocks clocks) {
  std::vector<std::uint8_t> body;
  std::array<std::uint8_t, 4> head{};
  std::size_t got = 0;

  if (!provider) {
    // Answer the first request, whatever it holds, and end.
    if (read_exact(in_fd, head.data(), head.size(), got) != ReadEnd::Complete) {
      return std::unexpected(input_error("input ended before a request"));
    }
    const std::uint32_t n = be32(head);
    if (n > kMaxRequestBytes) return std::unexpected(input_error("request too long"));
    body.resize(n);
    if (read_exact(in_fd, body.data(), n, got) != ReadEnd::Complete) {
      return std::unexpected(input_error("request truncated"));
    }
    return write_outcome(out, uiql::Outcome(uiql::errors::provider_unavailable()));
  }

  uiql::Session session(std::move(id), std::move(provider),
                        input_grant ? std::move(input) : nullptr, input_grant, std::move(clocks));
  for (;;) {
    switch (read_exact(in_fd, head.data(), 1, got)) {
      case ReadEnd::Eof:
        return {};
      case ReadEnd::Error:
        return std::unexpected(input_error(pelm_base::error::os_error_text(errno)));
      case ReadEnd::Complete:
        break;
    }
    if (read_exact(in_fd, head.data() + 1, 3, got) != ReadEnd::Complete) {
      return std::unexpected(input_error("request length truncated"));
    }
    const std::uint32_t n = be32(head);
    if (n > kMaxRequestBytes) return std::unexpected(input_error("request too long"));
    body.resize(n);
    if (read_exact(in_fd, body.data(), n, got) != ReadEnd::Complete) {
      return std::unexpected(input_error("request truncated"));
    }
    const std::string_view text(reinterpret_cast<const char*>(body.data()), n);
    auto query = uiql::read_query(text);
    uiql::Outcome outcome =
        query ? session.execute(std::move(*query)) : uiql::Outcome(uiql::errors::invalid_command());
    if (auto w = write_outcome(out, outcome); !w) return w;
  }
}

std::expected<void, IoError> worker_with_actions(std::string id, bool input_grant) {
  // A closed reading end must end the worker with a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  FdOutput out(STDOUT_FILENO);
  auto provider = create_provider();
  if (!provider) {
    // The operator is told the fixed text; the log keeps the provider's own.
    PELM_WARN("pelm_accessibility::uiql_worker", "no accessibility provider",
              {"reason", std::string_view(provider.error())});
    return serve(STDIN_FILENO, out, std::move(id), nullptr, nullptr, input_grant);
  }
  auto input = input_grant ? create_input_provider() : nullptr;
  return serve(STDIN_FILENO, out, std::move(id), std::move(*provider), std::move(input),
               input_grant);
}

}  // namespace pelm_accessibility::uiql_worker
