#include "pelm-rmm/src/worker/worker.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-base/src/version.hpp"

namespace pelm_rmm::worker {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
using pelm_rmm_proto::framing::LocalStream;

namespace {

constexpr std::string_view kTarget = "pelm_rmm::worker";
constexpr std::string_view kUsage =
    "Usage: pelm-rmm-worker --service-endpoint <SERVICE_ENDPOINT> --task-id <TASK_ID>";

// ---- the standard-error log ------------------------------------------------------

class StderrSubscriber final : public log::Subscriber {
 public:
  explicit StderrSubscriber(log::Filter filter) : filter_(std::move(filter)) {}
  bool enabled(std::string_view target, log::Level level) const noexcept override {
    return filter_.enabled(target, level);
  }
  void record(const log::Event& event) noexcept override {
    try {
      std::string line;
      line.reserve(160);
      const auto now =
          std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
      const auto secs = std::chrono::floor<std::chrono::seconds>(now);
      const auto day = std::chrono::floor<std::chrono::days>(secs);
      const std::chrono::year_month_day ymd(day);
      const std::chrono::hh_mm_ss hms(secs - day);
      char stamp[48];
      std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ ",
                    static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                    static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                    static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()),
                    static_cast<long long>((now - secs).count()));
      line += stamp;
      const std::string_view level = log::level_name(event.level);
      for (std::size_t i = level.size(); i < 5; ++i) line += ' ';
      line += level;
      line += ' ';
      line += event.target;
      line += ": ";
      for (const auto& span : event.spans) {
        line += span.name;
        if (!span.fields.empty()) {
          line += '{';
          line += span.fields;
          line += '}';
        }
        line += ": ";
      }
      log::append_fields(line, event.message, event.fields);
      line += '\n';
      std::lock_guard lock(mu_);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    } catch (...) {
    }
  }

 private:
  log::Filter filter_;
  std::mutex mu_;
};

void install_logging() {
  auto filter = log::Filter::parse("info");
  if (const char* d = std::getenv(std::string(kFilterVariable).c_str()); d != nullptr && *d) {
    if (auto parsed = log::Filter::parse(d)) filter = std::move(parsed);
  }
  auto installed = log::install(std::make_shared<StderrSubscriber>(std::move(*filter)));
  if (installed) installed = log::install_bridge();
  if (!installed) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
}

// An exception that reaches the top of any thread ends the process at once.
[[noreturn]] void on_terminate() {
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "worker panicked: %s\n", x.what());
    } catch (...) {
      std::fputs("worker panicked\n", stderr);
    }
  }
  std::fflush(stderr);
  std::abort();
}

// ---- the command line -----------------------------------------------------------

std::string help_text() {
  std::string out = "ZedeVIV task worker (spawned by pelm-service)\n\n";
  out += kUsage;
  out +=
      "\n\nOptions:\n"
      "      --service-endpoint <SERVICE_ENDPOINT>\n"
      "          The service's local IPC endpoint (Unix socket path or named pipe)\n"
      "      --task-id <TASK_ID>\n"
      "          One-shot reservation key handed out by the service for this task\n"
      "  -h, --help\n"
      "          Print help\n"
      "  -V, --version\n"
      "          Print version\n";
  return out;
}

CliExit usage_error(std::string message, bool with_usage = true) {
  std::string text = "error: " + message + "\n\n";
  if (with_usage) {
    text += kUsage;
    text += "\n\n";
  }
  text += "For more information, try '--help'.\n";
  return CliExit{2, std::move(text), false};
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  struct Option {
    std::string_view name;
    std::string_view value_name;
    std::optional<std::string> value;
  };
  Option options[] = {{"--service-endpoint", "SERVICE_ENDPOINT", {}}, {"--task-id", "TASK_ID", {}}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!pelm_base::text::is_valid_utf8(a)) {
      return usage_error("invalid UTF-8 was detected in one or more arguments");
    }
    if (a == "-h" || a == "--help") return CliExit{0, help_text(), true};
    if (a == "-V" || a == "--version") {
      return CliExit{0, std::string(kCommandName) + " " + std::string(pelm_base::kVersion) + "\n",
                     true};
    }
    bool matched = false;
    for (Option& o : options) {
      const std::string display = std::string(o.name) + " <" + std::string(o.value_name) + ">";
      std::optional<std::string> value;
      if (a == o.name) {
        if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
          return usage_error("a value is required for '" + display + "' but none was supplied",
                             false);
        }
        value = args[++i];
        if (!pelm_base::text::is_valid_utf8(*value)) {
          return usage_error("invalid UTF-8 was detected in one or more arguments");
        }
      } else if (a.size() > o.name.size() && a.starts_with(o.name) && a[o.name.size()] == '=') {
        value = a.substr(o.name.size() + 1);
      } else {
        continue;
      }
      if (o.value) {
        return usage_error("the argument '" + display + "' cannot be used multiple times");
      }
      o.value = std::move(value);
      matched = true;
      break;
    }
    if (!matched) {
      const std::string shown = a.size() > 1 && a[0] == '-' && a.find('=') != std::string::npos
                                    ? a.substr(0, a.find('='))
                                    : a;
      return usage_error("unexpected argument '" + shown + "' found");
    }
  }
  std::string missing;
  for (const Option& o : options) {
    if (!o.value) {
      missing += "  ";
      missing += o.name;
      missing += " <";
      missing += o.value_name;
      missing += ">\n";
    }
  }
  if (!missing.empty()) {
    missing.pop_back();
    return usage_error("the following required arguments were not provided:\n" + missing);
  }
  return Cli{std::move(*options[0].value), std::move(*options[1].value)};
}

async::Task<std::expected<void, worker_ipc::Failure>> connect_and_serve(Cli cli) {
  const std::string context = "connect to service endpoint " + cli.service_endpoint;
  auto stream = co_await LocalStream::connect(cli.service_endpoint);
  if (!stream)
    co_return std::unexpected(worker_ipc::Failure(stream.error().to_string()).context(context));
  // The worker runs whatever task the listener sends: the listener must be
  // the service, which runs as root or (in user mode) as this worker's user.
  {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(stream->native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      co_return std::unexpected(
          worker_ipc::Failure(pelm_rmm_proto::framing::IoError::from_errno(errno).to_string())
              .context(context));
    }
    if (cred.uid != 0 && cred.uid != ::geteuid()) {
      co_return std::unexpected(worker_ipc::Failure("the endpoint's listener runs as uid " +
                                                    std::to_string(cred.uid) +
                                                    ", neither root nor this worker's user")
                                    .context(context));
    }
  }
  co_return co_await worker_ipc::serve(std::move(*stream), std::move(cli.task_id));
}

std::uint8_t run(std::span<const std::string> args) {
  // 1. Panic policy, for every thread, the runtime's tasks and jobs
  // included.
  std::set_terminate(on_terminate);
  pelm_base::async::set_panics_abort(true);
  // 2. TLS needs no process-wide set-up with this library.
  // 3. Logging.
  install_logging();
  // 4. Command line.
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stdout ? stdout : stderr);
    std::fflush(exit->to_stdout ? stdout : stderr);
    return static_cast<std::uint8_t>(exit->status);
  }
  Cli cli = std::get<Cli>(std::move(parsed));
  // 5. Runtime.
  std::optional<async::Runtime> rt;
  try {
    rt.emplace(async::RuntimeOptions::multi_thread(0, "pelm-rmm-worker"));
  } catch (const std::exception& e) {
    PELM_ERROR(kTarget, "worker runtime failed to start", {"error", log::display(e.what())});
    return 1;
  }
  // 6. Serve; an exception escaping the task is a panic.
  std::expected<void, worker_ipc::Failure> result;
  try {
    result = rt->block_on(connect_and_serve(std::move(cli)));
  } catch (...) {
    on_terminate();
  }
  if (result) {
    // 7. The runtime goes with its tasks.
    rt.reset();
    return 0;
  }
  // 8. Failure: logged once, then the process ends without waiting for
  // anything still running.
  PELM_ERROR(kTarget, "worker failed", {"error", log::display(result.error().to_string())});
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace pelm_rmm::worker
