// The local IPC endpoint of the service: its directory made safe, a stale
// socket file from an earlier run removed, the listener bound and given to
// the service account with the reach of the mode (every local account in
// machine mode, the user alone in user mode). Every error is the bare
// refusal or system error; the step and the path it acted on are logged
// beside it ("IPC endpoint set-up failed", fields step, path, error).
#pragma once

#include <chrono>
#include <string>

#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-service/src/ipc/macos/peer.hpp"
#include "pelm-service/src/runtime/types.hpp"

namespace pelm_service::runtime {

// How long a probe of an existing socket may take.
inline constexpr std::chrono::milliseconds kEndpointProbeLimit{250};

inline constexpr std::string_view kUnsafeIpcDirectory =
    "IPC directory must be a non-writable real directory owned by the service account";
inline constexpr std::string_view kEndpointNotSocket =
    "configured IPC endpoint exists and is not a socket";
inline constexpr std::string_view kEndpointForeignSocket =
    "configured IPC socket is not owned by the service account";
inline constexpr std::string_view kEndpointOwned = "another service instance owns the IPC socket";

// The endpoint's directory (the path without its last component) must be a
// real directory owned by the effective user and closed to writes by group
// and others; a missing one is created with mode 0755. An existing one keeps
// its mode: a directory that the service did not create for the socket (the
// device folder, say) is never widened.
Task<Result<void>> prepare_ipc_directory(const std::string& endpoint);

// What lies at the endpoint path: nothing (fine), a socket of the effective
// user that nobody answers on within 250 ms of a refused connection (removed),
// or a refusal.
Task<Result<void>> clear_stale_endpoint(const std::string& endpoint);

// The three steps: directory, stale endpoint, then the bound listener given
// to the effective user and group with the mode of `reach`. A socket bound by
// a start that then fails is removed again.
Task<Result<pelm_rmm_proto::framing::LocalListener>> prepare_ipc_endpoint(
    const std::string& endpoint, ipc::macos::EndpointReach reach);

}  // namespace pelm_service::runtime
