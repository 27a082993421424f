// A streamed HTTP GET for update packages: the answer body is handed over
// chunk by chunk as it arrives, so a package never has to fit in memory.
//
// The connect time-out bounds name resolution, TCP and the TLS handshake.
// There is no limit on the whole transfer, but every read must bring data
// within the idle time-out: a server that stops sending ends the download
// with an error instead of holding it forever. TLS as the network clients
// have it (system trust, host-name check, SNI; the test CA in test builds);
// redirects are not followed and no proxy is used. Error texts never carry
// the URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_service::update {

template <class T>
using Task = pelm_base::async::Task<T>;

struct FetchOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds idle_timeout{60000};
  std::string user_agent;
};

// Takes one chunk of the body; runs on the blocking pool. An error stops
// the download with that error.
using ChunkSink = std::function<std::expected<void, std::string>(std::string_view chunk)>;

class Fetcher {
 public:
  // Fails when the TLS trust cannot be set up.
  static std::expected<Fetcher, std::string> create(FetchOptions options);

  // GETs `url` and passes its body to `sink`. An answer with a status of 400
  // to 599 fails before any of its body is taken ("HTTP status client error
  // (404 Not Found)"). Result: the number of body bytes.
  Task<std::expected<std::uint64_t, std::string>> get(std::string url, ChunkSink sink) const;

  const FetchOptions& options() const;

  struct Impl;

 private:
  explicit Fetcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelm_service::update
