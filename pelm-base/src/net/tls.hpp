// TLS trust of the network clients.
//
// Servers are verified against the system's trust store (the OpenSSL default
// paths), with the host name (or IP address) of the URL checked against the
// certificate and sent as SNI; TLS 1.2 is the lowest version. Nothing of this
// can be switched off.
//
// Builds with the test hooks can trust further CA certificates, so that
// tests can speak TLS to a local server with a test CA: set_extra_ca_files,
// or the environment variable PELM_TEST_CA_FILE (a path, or several separated
// by ':'), which production builds do not read. A client takes the list in
// force when it is built.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace pelm_base::net {

#ifdef PELM_TEST_HOOKS
namespace test {
inline constexpr std::string_view kExtraCaVariable = "PELM_TEST_CA_FILE";
// Replaces the extra CA files (an empty list: none beyond the environment's).
void set_extra_ca_files(std::vector<std::filesystem::path> files);
}  // namespace test
#endif

}  // namespace pelm_base::net
