// The reader of dpkg's status file (the package report, the owners of
// files): on the input as the whole file, and on a status file written from
// packages that the input describes, among fields and continuation lines of
// any content (a description may hold "Package: x" on a line of its own
// after its leading blank), which must read back as exactly the installed
// ones.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/input_bytes.hpp"
#include "linux-host/facilities/dpkg/packages.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace {

namespace dpkg = linux_host::dpkg;
namespace text = pelm_base::text;

void any_text(std::string_view input) {
  for (const auto& [key, p] : dpkg::installed_packages(input)) {
    PELM_FUZZ_CHECK(!p.name.empty() && text::is_valid_utf8(p.name));
    PELM_FUZZ_CHECK(key == p.name || (p.architecture && key == p.name + ":" + *p.architecture));
    if (p.version) PELM_FUZZ_CHECK(text::is_valid_utf8(*p.version));
    PELM_FUZZ_CHECK(!p.installed);  // only the file lists give the time
  }
}

// The input, as the fields of a status file.
struct Bytes : pelm_fuzz::InputBytes {
  // A field value: printable ASCII, no blank at either end, not empty.
  std::string word() {
    const std::size_t n = 1 + byte() % 12;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('!' + byte() % 94);
    return out;
  }
  // A line of any bytes but the line end.
  std::string line() {
    const std::size_t n = byte() % 24;
    std::string out;
    for (std::size_t i = 0; i < n && !rest.empty(); ++i) {
      const char c = static_cast<char>(byte());
      if (c != '\n') out += c;
    }
    return out;
  }
};

void written_packages(std::string_view input) {
  Bytes in{{input}};
  std::map<std::string, dpkg::Package> wanted;
  std::string status;
  for (int count = in.byte() % 6; count > 0 && !in.rest.empty(); --count) {
    const std::uint8_t shape = in.byte();
    dpkg::Package p;
    p.name = "p" + in.word();
    if (shape & 1) p.version = in.word();
    if (shape & 2) p.architecture = in.word();
    const bool installed = (shape & 4) != 0;
    const bool status_first = (shape & 8) != 0;
    const char* state = installed ? "install ok installed" : "deinstall ok config-files";
    if (status_first) status += std::string("Status: ") + state + "\n";
    status += "Package: " + p.name + "\n";
    if (p.version) status += "Version:  " + *p.version + " \n";
    if (p.architecture) status += "Architecture: " + *p.architecture + "\n";
    if (shape & 16) {
      status += "Description: " + in.line() + "\n";
      for (int lines = in.byte() % 4; lines > 0; --lines) {
        // A continuation line starts with a blank, whatever follows (dpkg
        // writes an empty one as " .").
        status += ((shape & 32) ? "\t" : " ") + ("." + in.line()) + "\n";
      }
      status += " Package: not" + in.word() + "\n";
    }
    if (!status_first) status += std::string("Status: ") + state + "\n";
    status += (shape & 64) ? "\n\n" : "\n";
    if (!installed) continue;
    // A later paragraph of the same name wins, as it does in the reader.
    wanted[p.name] = p;
    if (p.architecture) wanted[p.name + ":" + *p.architecture] = p;
  }
  const auto read = dpkg::installed_packages(status);
  PELM_FUZZ_CHECK(read.size() == wanted.size());
  for (const auto& [key, p] : wanted) {
    const auto it = read.find(key);
    PELM_FUZZ_CHECK(it != read.end());
    PELM_FUZZ_CHECK(it->second.name == p.name && it->second.version == p.version &&
                    it->second.architecture == p.architecture);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  any_text(input);
  written_packages(input);
  return 0;
}
