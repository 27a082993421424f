// The machine service's footprint at rest: the product's `zedeviv run`
// against the development backend (plain WebSocket, so that the product
// build, which trusts no test CA, can be measured), sampled from
// /proc/PID/status once it has registered and idled. Beside it, measured the
// same way in the same run, the yardstick: a process that links only the C
// and C++ runtime and waits. FOOTPRINT_BASELINE_ZEDEVIV may name another
// zedeviv (an earlier layout) to measure beside them; FOOTPRINT_IDLE_SECONDS
// sets the rest before sampling (10 s).
//
//   build/bench/bench_footprint
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-base/tests/support/proc_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelm_base::test_support::read_all;
using pelm_base::test_support::status_number;

constexpr double kGoalMiB = 20.0;

struct Footprint {
  std::uint64_t vm_rss_kb = 0;
  std::uint64_t rss_anon_kb = 0;
  std::uint64_t rss_file_kb = 0;
};

// The largest of each figure over `window`, sampled every 250 ms.
Footprint sample(pid_t pid, std::chrono::milliseconds window) {
  Footprint most;
  const auto end = std::chrono::steady_clock::now() + window;
  do {
    const std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
    if (status.empty()) throw std::runtime_error("process " + std::to_string(pid) + " is gone");
    most.vm_rss_kb = std::max(most.vm_rss_kb, status_number(status, "VmRSS"));
    most.rss_anon_kb = std::max(most.rss_anon_kb, status_number(status, "RssAnon"));
    most.rss_file_kb = std::max(most.rss_file_kb, status_number(status, "RssFile"));
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < end);
  return most;
}

// A child process with its output in a file; killed and reaped when the
// object goes.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& output) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + output.string());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("NO_COLOR", "1", 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fd);
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once it ends within `limit`, else -1.
  int wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (read_all(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A private working directory, removed with everything in it.
class WorkDir {
 public:
  WorkDir() {
    std::string tmpl = (fs::temp_directory_path() / "pelm-footprint-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    fs::permissions(path_, fs::perms(0755));
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::chrono::seconds idle_time() {
  const char* text = std::getenv("FOOTPRINT_IDLE_SECONDS");
  return std::chrono::seconds(text ? std::max(0L, std::strtol(text, nullptr, 10)) : 10);
}

// `program` run as the service against a fresh development backend, after
// registering and idling.
Footprint service_footprint(const std::string& program) {
  WorkDir work;
  const fs::path& dir = work.path();
  auto backend = pelm_base::test_support::DevBackend::start(
      {.insecure = true, .extra_args = {"--state", (dir / "backend-state").string()}});
  const std::string control = backend->backend_control_url();
  const std::string gateway = backend->gateway_url();

  const fs::path config = dir / "pelm-service.json";
  std::ofstream(config) << boost::json::serialize(
      boost::json::object{{"backend_control_url", control},
                          {"allow_insecure_ws", true},
                          {"local_endpoint", (dir / "run" / "agent-v1.sock").string()}});
  fs::permissions(config, fs::perms(0644));
  {
    Child init(
        {program, "--config", config.string(), "init", "--gw", gateway, "--allow-insecure-ws"},
        dir / "init.out");
    if (init.wait(60s) != 0) throw std::runtime_error("init failed: " + read_all(dir / "init.out"));
  }
  Child service({program, "--config", config.string(), "run"}, dir / "service.out");
  if (!wait_for_text(dir / "service.out", "service registered", 60s)) {
    throw std::runtime_error("the service did not register: " + read_all(dir / "service.out"));
  }
  std::this_thread::sleep_for(idle_time());
  return sample(service.pid(), 3s);
}

Footprint yardstick_footprint() {
  WorkDir work;
  Child idle({PELM_FOOTPRINT_YARDSTICK}, work.path() / "idle.out");
  std::this_thread::sleep_for(500ms);
  return sample(idle.pid(), 1s);
}

double mib(std::uint64_t kb) { return static_cast<double>(kb) / 1024.0; }

void put(benchmark::State& state, const std::string& prefix, const Footprint& f) {
  state.counters[prefix + "VmRSS_MiB"] = mib(f.vm_rss_kb);
  state.counters[prefix + "RssAnon_MiB"] = mib(f.rss_anon_kb);
  state.counters[prefix + "RssFile_MiB"] = mib(f.rss_file_kb);
}

void print(const std::string& what, const Footprint& f) {
  std::printf("%-44s VmRSS %6.1f MiB   RssAnon %6.1f MiB   RssFile %6.1f MiB\n", what.c_str(),
              mib(f.vm_rss_kb), mib(f.rss_anon_kb), mib(f.rss_file_kb));
}

void BM_ServiceIdleFootprint(benchmark::State& state) {
  const char* baseline = std::getenv("FOOTPRINT_BASELINE_ZEDEVIV");
  for (auto _ : state) {
    try {
      const Footprint service = service_footprint(PELM_FOOTPRINT_ZEDEVIV);
      const Footprint yardstick = yardstick_footprint();
      put(state, "service_", service);
      put(state, "yardstick_", yardstick);
      state.counters["goal_VmRSS_MiB"] = kGoalMiB;
      std::printf("\n");
      print(std::string("service idle (") + PELM_FOOTPRINT_ZEDEVIV_KIND + ")", service);
      print("yardstick: C/C++ runtime only, waiting", yardstick);
      if (baseline != nullptr && *baseline != '\0') {
        const Footprint earlier = service_footprint(baseline);
        put(state, "baseline_", earlier);
        print("service idle, FOOTPRINT_BASELINE_ZEDEVIV", earlier);
      }
      std::printf("goal: service VmRSS at most %.0f MiB: %s\n\n", kGoalMiB,
                  mib(service.vm_rss_kb) <= kGoalMiB ? "met" : "NOT met");
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_ServiceIdleFootprint)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
