// The agent's link to the service: one connected stream, either a
// Unix-domain socket (connect) or the end of the in-process pipe that a
// user-mode service hands to its launcher window. Frames are a 4-byte
// big-endian length and a UTF-8 body of 1 to 1048576 bytes.
//
//   auto s = co_await service_ipc::connect(endpoint);          // one attempt
//   auto [reader, writer] = *std::move(*s).split();
//   co_await writer.write_frame(hello_text);
//   auto body = co_await reader.read_frame();
//
// After any read or write error the link is finished: the stream is not
// resynchronised.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"

namespace pelm_agent::service_ipc {

using pelm_base::async::Task;
using pelm_rmm_proto::framing::IoError;
using pelm_rmm_proto::framing::LocalStream;

// The largest body either direction carries on the agent's side.
inline constexpr std::size_t kMaxFrame = 1048576;

// The read half: one read at a time.
class ServiceReader {
 public:
  explicit ServiceReader(LocalStream stream);
  ServiceReader(ServiceReader&&) noexcept;
  ServiceReader& operator=(ServiceReader&&) noexcept;
  ~ServiceReader();

  // One frame's body as text. Errors: end of stream before the length
  // (unexpected end of file); a length of 0 or above 1048576
  // ("IPC frame length N outside 1..1048576", invalid data; nothing more is
  // read); end of stream inside the body ("early eof"); a body that is not
  // UTF-8 ("IPC frame not UTF-8: ...", invalid data).
  Task<std::expected<std::string, IoError>> read_frame();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The write half: one write at a time, so frames never interleave.
class ServiceWriter {
 public:
  explicit ServiceWriter(LocalStream stream);
  ServiceWriter(ServiceWriter&&) noexcept;
  ServiceWriter& operator=(ServiceWriter&&) noexcept;
  ~ServiceWriter();

  // Writes one frame: a text of 0 or more than 1048576 bytes is refused
  // ("IPC frame length N outside 1..1048576", invalid input) and nothing is
  // written; a write that takes no bytes is a write-zero error.
  Task<std::expected<void, IoError>> write_frame(std::string_view text);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

class ServiceStream {
 public:
  // The end of the in-process pipe given by the service runtime.
  static ServiceStream in_process(LocalStream end) { return ServiceStream(std::move(end), true); }
  static ServiceStream unix_socket(LocalStream s) { return ServiceStream(std::move(s), false); }

  bool is_in_process() const { return in_process_; }
  // The two halves, for a reading task and a writing task.
  std::expected<std::pair<ServiceReader, ServiceWriter>, IoError> split() &&;

 private:
  ServiceStream(LocalStream s, bool in_process) : stream_(std::move(s)), in_process_(in_process) {}
  LocalStream stream_;
  bool in_process_;
};

// One connection attempt to the service's socket at `path`, bounded by 10
// seconds ("service connect timed out"). A path with a NUL byte ("paths
// must not contain interior null bytes") or longer than 103 bytes ("path
// must be shorter than SUN_LEN") is refused before any system call.
Task<std::expected<ServiceStream, IoError>> connect(std::string path);

}  // namespace pelm_agent::service_ipc
