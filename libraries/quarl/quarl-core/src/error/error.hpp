// The one error type of the accessibility library: a closed set of cases,
// each with the data its message needs. Errors are plain values, returned
// (never thrown) and safe to move between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libraries/quarl/quarl-core/src/role/role.hpp"

namespace quarl_core::error {

// What a search was waiting for and what it saw, attached to "no element
// matched" and time-out errors so an operator can see why a selector failed.
struct Diagnosis {
  std::optional<std::string> condition;
  std::optional<std::string> selector;
  std::optional<std::string> last_observed;
  std::vector<std::string> candidates;
  // Possibly several lines.
  std::optional<std::string> scope;

  bool empty() const;
  // "; waiting for: ..; selector: ..; last observed: ..; candidates: a, b"
  // then a line break, "search scope (bounded):", a line break and the scope.
  std::string to_string() const;

  bool operator==(const Diagnosis&) const = default;
};

// Held behind a pointer so the error stays small; never changed once made.
using DiagnosisPtr = std::shared_ptr<const Diagnosis>;

struct PermissionDenied {
  std::string instructions;
};
struct AccessibilityNotEnabled {
  std::string app;
  std::string instructions;
};
struct SelectorNotMatched {
  std::string selector;
  DiagnosisPtr diagnosis;
};
struct ElementStale {
  std::string selector;
};
struct ActionNotSupported {
  std::string action;
  role::Role role = role::Role::Unknown;
};
struct TextValueNotSupported {};
struct Timeout {
  std::chrono::nanoseconds elapsed{0};
  DiagnosisPtr diagnosis;
};
struct InvalidSelector {
  std::string selector;
  std::string message;
};
struct InvalidActionData {
  std::string message;
};
struct InvalidConfig {
  std::string message;
};
struct NoElementBounds {};
struct Unsupported {
  std::string feature;
};
struct Platform {
  // The platform's own error number (for macOS the AXError, -1 when the
  // failing call has none); `message` names the call.
  std::int64_t code = 0;
  std::string message;
};

// The case numbers, in declaration order.
enum class ErrorKind : std::uint8_t {
  PermissionDenied = 0,
  AccessibilityNotEnabled,
  SelectorNotMatched,
  ElementStale,
  ActionNotSupported,
  TextValueNotSupported,
  Timeout,
  InvalidSelector,
  InvalidActionData,
  InvalidConfig,
  NoElementBounds,
  Unsupported,
  Platform,
};

class Error {
 public:
  using Cases =
      std::variant<PermissionDenied, AccessibilityNotEnabled, SelectorNotMatched, ElementStale,
                   ActionNotSupported, TextValueNotSupported, Timeout, InvalidSelector,
                   InvalidActionData, InvalidConfig, NoElementBounds, Unsupported, Platform>;

  template <class Case>
  requires std::is_constructible_v<Cases, Case&&> Error(Case&& c)  // NOLINT: implicit by design
      : cases_(std::forward<Case>(c)) {}

  ErrorKind kind() const { return static_cast<ErrorKind>(cases_.index()); }
  const Cases& cases() const { return cases_; }
  template <class Case>
  const Case* get_if() const {
    return std::get_if<Case>(&cases_);
  }
  // The attached diagnosis of SelectorNotMatched or Timeout, else nullptr.
  const Diagnosis* diagnosis() const;

  // The display form: the one text callers show or forward.
  std::string to_string() const;
  // The diagnostic form for logs: case name and fields by name, roles by
  // enumerator name, the diagnosis as a Diagnosis record or None.
  std::string debug_string() const;

  // Attaches `diagnosis` to SelectorNotMatched and Timeout, replacing what
  // they carried (an empty diagnosis is stored as none). Every other case is
  // returned unchanged and the diagnosis discarded.
  Error diagnose(Diagnosis diagnosis) &&;
  Error diagnose(Diagnosis diagnosis) const&;

 private:
  Cases cases_;
};

// A span with one decimal in the largest fitting unit, rounded half up on the
// first dropped digit: 1.5s, 2.0s, 250.0ms, 1.3s for 1.25 s, µs and ns below.
std::string format_span(std::chrono::nanoseconds span);

}  // namespace quarl_core::error
