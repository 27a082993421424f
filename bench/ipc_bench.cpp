// Round trips of frames over the service's local socket: a plain blocking
// ping-pong on a socket pair (the yardstick), the frame reader and writer of
// the local link on a Unix-domain socket (a plain client against the
// library's echo, and the library at both ends, each on a runtime of its
// own as an agent and the service are), and the whole service path of one
// agent message (frame in, dispatch, event to the runtime, a queued answer,
// frame out). Time per iteration is the round-trip latency; items_per_second
// the round trips per second. At the end each figure is printed beside the
// raw ping-pong of the same frame size from the same run, with their ratio.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/process/executable.hpp"
#include "pelm-rmm-proto/src/framing/framing.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-service/src/ipc/connection.hpp"

namespace {

namespace async = pelm_base::async;
namespace framing = pelm_rmm_proto::framing;
namespace ipc = pelm_service::ipc;
namespace state = pelm_service::state;
using namespace std::chrono_literals;

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
std::string framed(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}
bool recv_frame(int fd, std::string& body) {
  unsigned char p[4];
  if (!read_all(fd, reinterpret_cast<char*>(p), 4)) return false;
  body.resize((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
              (std::uint32_t{p[2]} << 8) | p[3]);
  return read_all(fd, body.data(), body.size());
}

// The yardstick: the same frames echoed by a plain blocking thread on a
// Unix-domain socket pair, with no framing library and no runtime.
void BM_RawPingPongOverUnixSocket(benchmark::State& st) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    st.SkipWithError("socketpair");
    return;
  }
  std::thread echo_thread([fd = fds[1]] {
    std::string body;
    while (recv_frame(fd, body)) {
      const std::string frame = framed(body);
      if (!write_all(fd, frame.data(), frame.size())) break;
    }
  });
  const std::string body =
      "\"" + std::string(static_cast<std::size_t>(st.range(0)) - 2, 'x') + "\"";
  const std::string frame = framed(body);
  std::string got;
  for (auto _ : st) {
    if (!write_all(fds[0], frame.data(), frame.size()) || !recv_frame(fds[0], got)) {
      st.SkipWithError("link lost");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(2 * frame.size()));
  ::shutdown(fds[0], SHUT_RDWR);
  echo_thread.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_RawPingPongOverUnixSocket)->Arg(64)->Arg(128)->Arg(4096)->Arg(65536)->UseRealTime();

// Echoes every frame back until the stream ends.
async::Task<void> echo(framing::LocalStream s) {
  for (;;) {
    auto body = co_await framing::read_frame_body(s, framing::kOutboundCap);
    if (!body) co_return;
    if (!co_await framing::write_frame(s, std::span<const std::uint8_t>(*body),
                                       framing::kOutboundCap)) {
      co_return;
    }
  }
}

async::Task<void> accept_one_and_echo(framing::LocalListener& listener) {
  auto s = co_await listener.accept();
  if (s) co_await echo(std::move(*s));
}

void BM_FrameEchoOverUnixSocket(benchmark::State& st) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(1, "ipc-bench"));
  char tmpl[] = "/tmp/pelm-ipc-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    st.SkipWithError("mkdtemp");
    return;
  }
  const std::string path = std::string(tmpl) + "/s.sock";
  auto listener = framing::LocalListener::bind(rt.executor(), path);
  if (!listener) {
    st.SkipWithError("bind");
    return;
  }
  auto server = rt.spawn(accept_one_and_echo(*listener));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    st.SkipWithError("connect");
    return;
  }
  const std::string body =
      "\"" + std::string(static_cast<std::size_t>(st.range(0)) - 2, 'x') + "\"";
  const std::string frame = framed(body);
  std::string got;
  for (auto _ : st) {
    if (!write_all(fd, frame.data(), frame.size()) || !recv_frame(fd, got)) {
      st.SkipWithError("link lost");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(2 * frame.size()));
  ::close(fd);
  (void)server.blocking_join();
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_FrameEchoOverUnixSocket)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();

// The client's side of a framed round trip, all on its own runtime: writes a
// frame and reads the answer through the frame library, once per iteration.
async::Task<void> framed_client(framing::LocalStream s, benchmark::State& st, std::string body) {
  for (auto _ : st) {
    auto w = co_await framing::write_frame(s, std::string_view(body), framing::kOutboundCap);
    if (!w) {
      st.SkipWithError("write failed");
      break;
    }
    auto r = co_await framing::read_frame_body(s, framing::kOutboundCap);
    if (!r || r->size() != body.size()) {
      st.SkipWithError("read failed");
      break;
    }
  }
}

// The library at both ends: a client on one runtime, the echo on another
// (two processes' worth of runtimes), over a socket pair.
void BM_FramedRoundTrip(benchmark::State& st) {
  async::Runtime server(async::RuntimeOptions::multi_thread(2, "ipc-bench-srv"));
  async::Runtime client(async::RuntimeOptions::multi_thread(2, "ipc-bench-cli"));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    st.SkipWithError("socketpair");
    return;
  }
  auto served = framing::LocalStream::adopt(server.executor(), fds[0]);
  auto own = framing::LocalStream::adopt(client.executor(), fds[1]);
  if (!served || !own) {
    st.SkipWithError("adopt");
    return;
  }
  auto echoing = server.spawn(echo(std::move(*served)));
  std::string body = "\"" + std::string(static_cast<std::size_t>(st.range(0)) - 2, 'x') + "\"";
  client.block_on(framed_client(std::move(*own), st, std::move(body)));
  st.SetItemsProcessed(st.iterations());
  (void)echoing.blocking_join();
}
BENCHMARK(BM_FramedRoundTrip)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();

// The runtime's side: answers every attempt_status with a queued frame.
async::Task<void> answer_events(ipc::AgentIpcEventReceiver events,
                                std::shared_ptr<state::AgentRegistry> registry,
                                state::AgentKey key) {
  std::optional<state::AgentHandle> handle;
  while (auto ev = co_await events.recv()) {
    if (ev->name() == "AgentDisconnected") co_return;
    if (!handle) handle = co_await registry->handle(key);
    if (!handle || ev->name() != "AttemptStatus") continue;
    (void)co_await handle->outbound.send(state::AgentOutboundFrame(std::string(
        R"({"type":"lease_update","protocol_version":3,"communication_attempt_id":"a1",)"
        R"("backend_epoch":"e","lease_generation":2,"lease_remaining_ms":30000})")));
  }
}

void BM_ServiceMessageRoundTrip(benchmark::State& st) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "ipc-bench"));
  auto registry = state::AgentRegistry::create();
  auto [tx, rx] = async::channel<ipc::AgentIpcEvent>(ipc::kAgentIpcEventCapacity);
  auto exe = pelm_base::process::running_executable_resolved();
  if (!exe) {
    st.SkipWithError("this program's file");
    return;
  }
  state::AgentReservation r;
  r.os_session_generation = "gen-1";
  r.role = pelm_service::protocol::AgentRole("rc");
  r.agent_instance_id = "bench";
  r.expected_executable = *exe;
  r.target_uid = ::geteuid();
  r.launched_pid = ::getpid();
  r.deadline = std::chrono::steady_clock::now() + 60s;
  rt.block_on(registry->insert_reservation(r));
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  auto stream = framing::LocalStream::adopt(rt.executor(), fds[0]);
  auto id = ipc::own_process_identity();
  if (!stream || !id) {
    st.SkipWithError("setup");
    return;
  }
  auto runtime_side = rt.spawn(answer_events(std::move(rx), registry, r.key()));
  auto served = rt.spawn(
      ipc::serve_authenticated_stream(std::move(*stream), *id, r, registry, std::move(tx), 10s));
  const int fd = fds[1];
  std::string got;
  const std::string hello = framed(R"({"type":"agent_hello","protocol_version":3})");
  if (!write_all(fd, hello.data(), hello.size()) || !recv_frame(fd, got)) {
    st.SkipWithError("bootstrap");
    return;
  }
  const std::string status =
      framed(R"({"type":"attempt_status","protocol_version":3,"communication_attempt_id":"a1",)"
             R"("status":"accepted","reason":""})");
  for (auto _ : st) {
    if (!write_all(fd, status.data(), status.size()) || !recv_frame(fd, got)) {
      st.SkipWithError("link lost");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
  ::close(fd);
  (void)served.blocking_join();
  (void)runtime_side.blocking_join();
}
BENCHMARK(BM_ServiceMessageRoundTrip)->UseRealTime();

// Prints the runs as the console does and keeps each one's real time per
// iteration (the median when the runs are repeated).
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const double us =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6;
      std::string key = r.run_name.function_name;
      if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
      if (r.run_type == Run::RT_Aggregate || !times_.contains(key)) times_[key] = us;
    }
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

// Each figure beside its yardstick of the same run: the raw ping-pong of the
// same frame size (the service path's frames are about 130 bytes: 128).
void print_ratios(const std::map<std::string, double>& t) {
  struct Row {
    const char* name;
    const char* key;
    const char* yardstick;
  };
  const Row rows[] = {
      {"frame echo (plain client)    64 B", "BM_FrameEchoOverUnixSocket/64",
       "BM_RawPingPongOverUnixSocket/64"},
      {"frame echo (plain client)  4096 B", "BM_FrameEchoOverUnixSocket/4096",
       "BM_RawPingPongOverUnixSocket/4096"},
      {"frame echo (plain client) 65536 B", "BM_FrameEchoOverUnixSocket/65536",
       "BM_RawPingPongOverUnixSocket/65536"},
      {"framed round trip            64 B", "BM_FramedRoundTrip/64",
       "BM_RawPingPongOverUnixSocket/64"},
      {"framed round trip          4096 B", "BM_FramedRoundTrip/4096",
       "BM_RawPingPongOverUnixSocket/4096"},
      {"framed round trip         65536 B", "BM_FramedRoundTrip/65536",
       "BM_RawPingPongOverUnixSocket/65536"},
      {"service path                    ", "BM_ServiceMessageRoundTrip",
       "BM_RawPingPongOverUnixSocket/128"},
  };
  std::printf("\n%-36s %12s %12s %8s\n", "round trip", "figure (us)", "raw (us)", "ratio");
  for (const Row& row : rows) {
    const auto f = t.find(row.key);
    const auto y = t.find(row.yardstick);
    if (f == t.end() || y == t.end() || y->second <= 0) continue;
    std::printf("%-36s %12.2f %12.2f %7.2fx\n", row.name, f->second, y->second,
                f->second / y->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter.times());
  benchmark::Shutdown();
  return 0;
}
