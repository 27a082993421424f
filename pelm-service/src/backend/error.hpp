// The error that ends a backend session (or a pass of the backend task): a
// REST error, whose code the backend task examines, or a text.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "pelm-service/src/rest/rest.hpp"

namespace pelm_service::backend {

class SessionError {
 public:
  static SessionError text(std::string text) { return SessionError(std::move(text), std::nullopt); }
  static SessionError rest(rest::RestError e) {
    auto t = e.to_string();
    return SessionError(std::move(t), std::move(e));
  }

  // The REST error of a refused or failed call, when it was one.
  const rest::RestError* rest_error() const { return rest_ ? &*rest_ : nullptr; }
  const std::string& to_string() const { return text_; }

 private:
  SessionError(std::string text, std::optional<rest::RestError> rest)
      : text_(std::move(text)), rest_(std::move(rest)) {}
  std::string text_;
  std::optional<rest::RestError> rest_;
};

}  // namespace pelm_service::backend
