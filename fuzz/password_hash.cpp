// The unattended-access password hash as device.bin holds it: a PHC string
// read by the service's own parser. Parsing never crashes; what parses
// stays within the parser's limits, its Base64 parts decode and encode back
// to the same text, and checking a password against a stored text gives an
// answer, never a crash. The costs a stored hash names are the service's
// own (only root and the service write the file), so the check runs for
// costs that fit the fuzzer's time limit: every other text still goes
// through the check's reading of the algorithm, version and parameters.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pelm-service/src/gate/password.hpp"
#include "pelm-service/src/gate/phc.hpp"

namespace {

namespace phc = pelm_service::gate::phc;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = phc::b64_decode(text)) {
    PELM_FUZZ_CHECK(phc::b64_encode(std::span(decoded->data(), decoded->size())) == text);
  }
  if (auto number = phc::parse_decimal(text)) {
    PELM_FUZZ_CHECK(std::to_string(*number) == text);
  }

  auto parsed = phc::parse(text);
  if (parsed) {
    PELM_FUZZ_CHECK(!parsed->algorithm.empty());
    PELM_FUZZ_CHECK(parsed->algorithm.size() <= phc::kMaxIdentLength);
    for (std::size_t i = 0; i < parsed->params.size(); ++i) {
      const auto& [name, value] = parsed->params[i];
      PELM_FUZZ_CHECK(!name.empty() && name.size() <= phc::kMaxParamNameLength);
      PELM_FUZZ_CHECK(value.size() <= phc::kMaxParamValueLength);
      for (std::size_t j = 0; j < i; ++j) PELM_FUZZ_CHECK(parsed->params[j].first != name);
    }
    if (parsed->salt) {
      PELM_FUZZ_CHECK(parsed->salt->size() >= phc::kMinSaltTextLength);
      PELM_FUZZ_CHECK(parsed->salt->size() <= phc::kMaxSaltTextLength);
    }
    if (parsed->hash) {
      PELM_FUZZ_CHECK(parsed->hash->size() >= phc::kMinHashBytes);
      PELM_FUZZ_CHECK(parsed->hash->size() <= phc::kMaxHashBytes);
      PELM_FUZZ_CHECK(parsed->salt.has_value());
    }
  }
  // Without "m" the check takes the service's own cost (19 MiB): too slow
  // for every input.
  bool cheap = !parsed;
  if (parsed) {
    bool small_memory = false;
    bool small_rest = true;
    for (const auto& [name, value] : parsed->params) {
      const auto cost = phc::parse_decimal(value);
      if (name == "m") small_memory = cost && *cost <= 256;
      if ((name == "t" || name == "p") && cost && *cost > 4) small_rest = false;
    }
    cheap = small_memory && small_rest;
  }
  if (cheap) (void)pelm_service::gate::unattended_password_matches(text, "fuzz-password");
  return 0;
}
