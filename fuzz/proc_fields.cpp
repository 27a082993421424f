// The readers of a process's /proc files (the peer's command line, stat
// and status, which any local account shapes through its own process): on
// the input as the whole file, and on files built as the kernel writes them
// around a command name and arguments taken from the input, whose fields
// must read back as they were written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "linux-host/facilities/proc_sys/proc_fields.hpp"

namespace {

namespace pf = linux_host::proc_fields;

// Splitting and joining again gives the command line back (its last NUL
// is optional).
void command_line(std::string_view text) {
  const auto args = pf::arguments_of(text);
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) joined += '\0';
    joined += args[i];
  }
  if (!text.empty() && text.back() == '\0') joined += '\0';
  PELM_FUZZ_CHECK(joined == text);
}

// What a stat or status text gives, whatever it is: a start time only
// with a ')' before it, an effective user only from a "Uid:" line.
void any_text(std::string_view text) {
  if (pf::start_time_of(text)) PELM_FUZZ_CHECK(text.find(')') != std::string_view::npos);
  if (pf::effective_uid_of(text)) PELM_FUZZ_CHECK(text.find("Uid:") != std::string_view::npos);
}

// A stat line and a status text as the kernel writes them for a process
// whose command name is `comm` (up to 15 bytes, any but NUL: the kernel
// writes it raw in stat and escapes it in status).
void kernel_texts(std::string_view comm, std::uint64_t started, std::uint32_t real,
                  std::uint32_t effective) {
  std::string stat = "4242 (" + std::string(comm) + ") S 1 4242 4242 0 -1 4194560";
  for (int field = 10; field <= 21; ++field) stat += " " + std::to_string(field * 3);
  stat += " " + std::to_string(started) + " 1003520 210 18446744073709551615 1 1 0 0 0 0\n";
  const auto read = pf::start_time_of(stat);
  PELM_FUZZ_CHECK(read && *read == started);

  std::string name;
  for (const char c : comm) {
    if (c == '\n') {
      name += "\\n";
    } else if (c == '\\') {
      name += "\\\\";
    } else {
      name += c;
    }
  }
  const std::string status = "Name:\t" + name +
                             "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\n" +
                             "Pid:\t4242\nPPid:\t1\nTracerPid:\t0\nUid:\t" + std::to_string(real) +
                             "\t" + std::to_string(effective) + "\t" + std::to_string(real) + "\t" +
                             std::to_string(effective) + "\nGid:\t0\t0\t0\t0\n";
  const auto uid = pf::effective_uid_of(status);
  PELM_FUZZ_CHECK(uid && *uid == effective);
  // A status whose Uid line lost its numbers names no user, never root.
  const std::string cut = "Name:\t" + name + "\nUid:\t" + std::to_string(real) + "\n";
  PELM_FUZZ_CHECK(!pf::effective_uid_of(cut));
}

std::uint64_t number(std::string_view bytes) {
  std::uint64_t v = 0;
  for (const char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  command_line(input);
  any_text(input);
  if (size >= 16) {
    const std::string_view head = input.substr(0, 16);
    std::string comm(input.substr(16, 15));
    std::erase(comm, '\0');
    kernel_texts(comm, number(head.substr(0, 8)),
                 static_cast<std::uint32_t>(number(head.substr(8, 4))),
                 static_cast<std::uint32_t>(number(head.substr(12, 4))));
  }
  return 0;
}
