#include "pelm-service/src/cli/panic.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_service::cli {

namespace {

std::atomic<std::terminate_handler> g_previous{nullptr};

// What the escaping exception says about itself, or an empty text when the
// process terminates without one.
std::string describe_current_exception() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return {};
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return std::string("exception of type ") + (status == 0 && name ? name.get() : type->name());
}

[[noreturn]] void on_terminate() noexcept {
  const std::string description = describe_current_exception();
  if (description.empty()) {
    PELM_ERROR("pelm_service::cli", "service panicked; aborting");
  } else {
    PELM_ERROR("pelm_service::cli", "service panicked; aborting", {"panic", description});
  }
  if (const std::terminate_handler previous = g_previous.load(); previous != nullptr) previous();
  std::abort();
}

}  // namespace

void abort_on_panic() {
  const std::terminate_handler previous = std::set_terminate(&on_terminate);
  if (previous != &on_terminate) g_previous.store(previous);
  // A task or job that throws is a panic too: it reaches the handler
  // rather than its join.
  pelm_base::async::set_panics_abort(true);
}

}  // namespace pelm_service::cli
