// The registration token baked into an installer: the last "PELM-ENROLL:"
// followed by 43 token characters in the last 64 KiB of the file that
// `init --token-from` names. The search never crashes and finds exactly the
// last qualifying occurrence; read from a file, the same bytes give the
// same token, and a file longer than 64 KiB is searched in its end only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/private_dir.hpp"
#include "pelm-service/src/provision/provision.hpp"

namespace {

namespace provision = pelm_service::provision;

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The token a straightforward scan finds: the last marker followed by 43
// token characters.
std::optional<std::string> expected_token(std::string_view bytes) {
  std::optional<std::string> found;
  const std::string_view marker = provision::kTokenMarker;
  for (std::size_t at = bytes.find(marker); at != std::string_view::npos;
       at = bytes.find(marker, at + 1)) {
    const std::string_view rest = bytes.substr(at + marker.size());
    if (rest.size() < provision::kTokenLength) break;
    const std::string_view token = rest.substr(0, provision::kTokenLength);
    bool ok = true;
    for (const char c : token) ok = ok && token_char(c);
    if (ok) found = std::string(token);
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto found = provision::find_baked_token(bytes);
  const auto expected = expected_token(bytes);
  PELM_FUZZ_CHECK(found.has_value() == expected.has_value());
  if (found) PELM_FUZZ_CHECK(found->expose() == *expected);

  // The installer as a file: the same answer, and past 64 KiB of padding in
  // front only the end counts.
  // One directory for the run: each input overwrites the one file in it.
  static const pelm_fuzz::PrivateDir dir("baked-token");
  const auto path = dir.path() / "installer.pkg";
  pelm_fuzz::write_file(path, bytes, 0644);
  auto from_file = provision::baked_token(path);
  PELM_FUZZ_CHECK(from_file.has_value());
  PELM_FUZZ_CHECK(from_file->has_value() == found.has_value());
  if (found) PELM_FUZZ_CHECK((*from_file)->expose() == found->expose());

  // The 64 KiB check is slow under the sanitizers: every 32nd short input.
  static std::size_t inputs = 0;
  if (size <= 512 && inputs++ % 32 == 0) {
    std::string padded(provision::kTokenSearchBytes, 'x');
    padded = std::string(provision::kTokenMarker) + std::string(provision::kTokenLength, 'A') +
             padded + std::string(bytes);
    pelm_fuzz::write_file(path, padded, 0644);
    auto tail = provision::baked_token(path);
    PELM_FUZZ_CHECK(tail.has_value());
    const auto in_tail = expected_token(
        std::string_view(padded).substr(padded.size() - provision::kTokenSearchBytes));
    PELM_FUZZ_CHECK(tail->has_value() == in_tail.has_value());
    if (in_tail) PELM_FUZZ_CHECK((*tail)->expose() == *in_tail);
  }
  return 0;
}
