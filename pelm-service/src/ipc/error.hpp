// The error of the IPC connection tasks: a kind and a display text. Peer
// refusals are of the permission-denied kind with fixed lower-case texts;
// frame, registry and system errors keep their own texts.
#pragma once

#include <cstdint>
#include <string>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-rmm-proto/src/framing/framing.hpp"
#include "pelm-service/src/state/agent_outbound_frame.hpp"

namespace pelm_service::ipc {

class IpcError {
 public:
  enum class Kind : std::uint8_t {
    permission_denied,
    timed_out,
    invalid_data,
    invalid_input,
    not_found,
    frame,
    registry,
    os,
    other,
  };

  IpcError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static IpcError from_os(const pelm_base::error::OsError& e) { return {Kind::os, e.to_string()}; }
  static IpcError from_io(const pelm_rmm_proto::framing::IoError& e) {
    return {
        e.kind() == pelm_rmm_proto::framing::IoError::Kind::timed_out ? Kind::timed_out : Kind::os,
        e.to_string()};
  }
  static IpcError from_frame(const pelm_rmm_proto::framing::FrameError& e) {
    return {Kind::frame, e.to_string()};
  }
  static IpcError from_registry(const state::RegistryError& e) {
    return {Kind::registry, e.to_string()};
  }
  // "deadline has elapsed".
  static IpcError elapsed() { return {Kind::timed_out, "deadline has elapsed"}; }

  Kind kind() const { return kind_; }
  const std::string& to_string() const { return text_; }

  bool operator==(const IpcError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

// A refusal of a peer: the permission-denied kind with `message` as text.
inline IpcError identity_error(std::string message) {
  return IpcError(IpcError::Kind::permission_denied, std::move(message));
}

}  // namespace pelm_service::ipc
