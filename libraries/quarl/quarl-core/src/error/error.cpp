#include "libraries/quarl/quarl-core/src/error/error.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "pelm-base/src/text/quote.hpp"

namespace quarl_core::error {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void append_diagnosis(const DiagnosisPtr& d, std::string& out) {
  if (d) out += d->to_string();
}

// Texts in the diagnostic form are quoted with the C-style escapes of the
// characters that would make a log line ambiguous.
void debug_text(std::string_view s, std::string& out) {
  pelm_base::text::append_quoted(out, s, {.nul_as_zero = false, .del_and_c1 = false});
}

void debug_opt(const std::optional<std::string>& s, std::string& out) {
  if (!s) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_text(*s, out);
  out += ")";
}

void debug_diagnosis(const DiagnosisPtr& d, std::string& out) {
  if (!d) {
    out += "None";
    return;
  }
  out += "Some(Diagnosis { condition: ";
  debug_opt(d->condition, out);
  out += ", selector: ";
  debug_opt(d->selector, out);
  out += ", last_observed: ";
  debug_opt(d->last_observed, out);
  out += ", candidates: [";
  for (std::size_t i = 0; i < d->candidates.size(); ++i) {
    if (i) out += ", ";
    debug_text(d->candidates[i], out);
  }
  out += "], scope: ";
  debug_opt(d->scope, out);
  out += " })";
}

DiagnosisPtr store(Diagnosis d) {
  if (d.empty()) return nullptr;
  return std::make_shared<const Diagnosis>(std::move(d));
}

}  // namespace

bool Diagnosis::empty() const {
  return !condition && !selector && !last_observed && candidates.empty() && !scope;
}

std::string Diagnosis::to_string() const {
  std::string out;
  if (condition) {
    out += "; waiting for: ";
    out += *condition;
  }
  if (selector) {
    out += "; selector: ";
    out += *selector;
  }
  if (last_observed) {
    out += "; last observed: ";
    out += *last_observed;
  }
  if (!candidates.empty()) {
    out += "; candidates: ";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i) out += ", ";
      out += candidates[i];
    }
  }
  if (scope) {
    out += "\nsearch scope (bounded):\n";
    out += *scope;
  }
  return out;
}

std::string format_span(std::chrono::nanoseconds span) {
  // Integer arithmetic throughout, so the half-up rounding is exact.
  const std::int64_t ns = span.count();
  const bool negative = ns < 0;
  // Spans here are never negative in practice; a negative one is shown with
  // its sign in the unit of its magnitude.
  const std::uint64_t mag =
      negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::uint64_t unit = 1;
  const char* suffix = "ns";
  if (mag >= 1'000'000'000) {
    unit = 1'000'000'000;
    suffix = "s";
  } else if (mag >= 1'000'000) {
    unit = 1'000'000;
    suffix = "ms";
  } else if (mag >= 1'000) {
    unit = 1'000;
    suffix = "\xC2\xB5s";
  }
  // Tenths of the unit, rounded half up on the first dropped digit (every
  // unit above nanoseconds is at least 1000 ns, so that digit exists).
  std::uint64_t whole = mag;
  std::uint64_t frac = 0;
  if (unit > 1) {
    const std::uint64_t tenth = unit / 10;
    std::uint64_t tenths = mag / tenth;
    if ((mag % tenth) / (tenth / 10) >= 5) ++tenths;
    whole = tenths / 10;
    frac = tenths % 10;
  }
  return fmt::format("{}{}.{}{}", negative ? "-" : "", whole, frac, suffix);
}

const Diagnosis* Error::diagnosis() const {
  if (const auto* s = get_if<SelectorNotMatched>()) return s->diagnosis.get();
  if (const auto* t = get_if<Timeout>()) return t->diagnosis.get();
  return nullptr;
}

std::string Error::to_string() const {
  return std::visit(
      Overloaded{
          [](const PermissionDenied& e) { return "Permission denied: " + e.instructions; },
          [](const AccessibilityNotEnabled& e) {
            return "Accessibility not enabled for " + e.app + ": " + e.instructions;
          },
          [](const SelectorNotMatched& e) {
            std::string out = "No element matched selector: " + e.selector;
            append_diagnosis(e.diagnosis, out);
            return out;
          },
          [](const ElementStale& e) {
            return "Element stale: could not relocate element for selector: " + e.selector;
          },
          [](const ActionNotSupported& e) {
            return "Action " + e.action + " not supported on " +
                   std::string(role::to_string(e.role));
          },
          [](const TextValueNotSupported&) {
            return std::string("Text value input not supported for this element");
          },
          [](const Timeout& e) {
            std::string out = "Timeout after " + format_span(e.elapsed);
            append_diagnosis(e.diagnosis, out);
            return out;
          },
          [](const InvalidSelector& e) {
            return "Invalid selector '" + e.selector + "': " + e.message;
          },
          [](const InvalidActionData& e) { return "Invalid action data: " + e.message; },
          [](const InvalidConfig& e) { return "Invalid configuration: " + e.message; },
          [](const NoElementBounds&) { return std::string("Element has no bounds"); },
          [](const Unsupported& e) { return "Unsupported: " + e.feature; },
          [](const Platform& e) {
            return fmt::format("Platform error ({}): {}", e.code, e.message);
          },
      },
      cases_);
}

std::string Error::debug_string() const {
  std::string out;
  std::visit(Overloaded{
                 [&](const PermissionDenied& e) {
                   out += "PermissionDenied { instructions: ";
                   debug_text(e.instructions, out);
                   out += " }";
                 },
                 [&](const AccessibilityNotEnabled& e) {
                   out += "AccessibilityNotEnabled { app: ";
                   debug_text(e.app, out);
                   out += ", instructions: ";
                   debug_text(e.instructions, out);
                   out += " }";
                 },
                 [&](const SelectorNotMatched& e) {
                   out += "SelectorNotMatched { selector: ";
                   debug_text(e.selector, out);
                   out += ", diagnosis: ";
                   debug_diagnosis(e.diagnosis, out);
                   out += " }";
                 },
                 [&](const ElementStale& e) {
                   out += "ElementStale { selector: ";
                   debug_text(e.selector, out);
                   out += " }";
                 },
                 [&](const ActionNotSupported& e) {
                   out += "ActionNotSupported { action: ";
                   debug_text(e.action, out);
                   out += ", role: ";
                   out += role::enumerator_name(e.role);
                   out += " }";
                 },
                 [&](const TextValueNotSupported&) { out += "TextValueNotSupported"; },
                 [&](const Timeout& e) {
                   out += fmt::format("Timeout {{ elapsed: {}ns, diagnosis: ", e.elapsed.count());
                   debug_diagnosis(e.diagnosis, out);
                   out += " }";
                 },
                 [&](const InvalidSelector& e) {
                   out += "InvalidSelector { selector: ";
                   debug_text(e.selector, out);
                   out += ", message: ";
                   debug_text(e.message, out);
                   out += " }";
                 },
                 [&](const InvalidActionData& e) {
                   out += "InvalidActionData { message: ";
                   debug_text(e.message, out);
                   out += " }";
                 },
                 [&](const InvalidConfig& e) {
                   out += "InvalidConfig { message: ";
                   debug_text(e.message, out);
                   out += " }";
                 },
                 [&](const NoElementBounds&) { out += "NoElementBounds"; },
                 [&](const Unsupported& e) {
                   out += "Unsupported { feature: ";
                   debug_text(e.feature, out);
                   out += " }";
                 },
                 [&](const Platform& e) {
                   out += fmt::format("Platform {{ code: {}, message: ", e.code);
                   debug_text(e.message, out);
                   out += " }";
                 },
             },
             cases_);
  return out;
}

Error Error::diagnose(Diagnosis diagnosis) && {
  if (auto* s = std::get_if<SelectorNotMatched>(&cases_)) {
    s->diagnosis = store(std::move(diagnosis));
  } else if (auto* t = std::get_if<Timeout>(&cases_)) {
    t->diagnosis = store(std::move(diagnosis));
  }
  return std::move(*this);
}

Error Error::diagnose(Diagnosis diagnosis) const& {
  Error copy = *this;
  return std::move(copy).diagnose(std::move(diagnosis));
}

}  // namespace quarl_core::error
