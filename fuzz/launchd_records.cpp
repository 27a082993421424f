// The records the launchctl stand-in keeps of its loaded jobs, one file per
// job in its state directory, read back by every launchctl run. Decoding
// never crashes; a record that decodes is encoded again and decodes to the
// same record; percent-decoding is undone by the encoding; and a record's
// file name never leaves its directory, whatever the label.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "linux-host/programs/launchd/record.hpp"

namespace {

namespace launchd = linux_host::launchd;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto record = launchd::decode_record(text);
  if (record) {
    const std::string encoded = launchd::encode_record(*record);
    auto again = launchd::decode_record(encoded);
    PELM_FUZZ_CHECK(again.has_value());
    PELM_FUZZ_CHECK(*again == *record);
    PELM_FUZZ_CHECK(launchd::encode_record(*again) == encoded);
  } else {
    PELM_FUZZ_CHECK(!record.error().empty());
  }

  if (auto decoded = launchd::percent_decode(text)) {
    PELM_FUZZ_CHECK(launchd::percent_decode(launchd::percent_encode(*decoded)) == *decoded);
  }
  const std::string encoded = launchd::percent_encode(text);
  PELM_FUZZ_CHECK(launchd::percent_decode(encoded) == std::string(text));
  for (const char c : encoded) {
    PELM_FUZZ_CHECK(c > 0x20 && c < 0x7f);
  }

  const std::string name = launchd::record_file_name(text);
  PELM_FUZZ_CHECK(name.ends_with(".job"));
  PELM_FUZZ_CHECK(name.find('/') == std::string::npos);
  PELM_FUZZ_CHECK(name.find('\0') == std::string::npos);
  if (!text.empty()) PELM_FUZZ_CHECK(!name.starts_with("."));
  return 0;
}
