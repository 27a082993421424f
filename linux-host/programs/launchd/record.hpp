// The record of one loaded job, as the launchctl stand-in keeps it in its
// state directory.
//
// A job is loaded while its record exists and its supervising process is
// alive. The supervisor is the parent of the job's program: it starts it,
// reaps it, restarts it when it should, and stops it on request; it writes
// the job's process id into the record at every start.
//
// The file form is one "key=value" line per field, values percent-encoded
// (every byte outside printable ASCII, and "%" itself, as %XX), so that any
// label, path or argument survives unchanged. Repeated "argument" lines give
// the argument vector in order. Unknown keys are ignored.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"

namespace linux_host::launchd {

struct ProcessRef {
  pid_t pid = 0;            // 0: none
  std::uint64_t start = 0;  // the kernel's start time of the process (clock ticks since boot)
  bool operator==(const ProcessRef&) const = default;
};

struct JobRecord {
  std::string label;
  std::string domain;      // Domain::text()
  std::string plist_path;  // the job file it was loaded from
  std::string program;     // the executable started
  std::vector<std::string> arguments;
  uid_t uid = 0;  // the user the program runs as
  bool keep_alive = false;
  // How long a stop waits after SIGTERM before SIGKILL.
  std::uint64_t exit_timeout_ms = 0;
  ProcessRef supervisor;
  ProcessRef job;          // the running program; pid 0 when it is not running
  std::uint64_t runs = 0;  // how many times the program was started
  // The wait status of the last exit, when the program has exited once.
  std::optional<int> last_exit_status;
  // "running", "not running" or "stopping" (a bootout is under way).
  std::string state = "not running";

  bool operator==(const JobRecord&) const = default;
};

std::string encode_record(const JobRecord& record);
std::expected<JobRecord, std::string> decode_record(std::string_view text);

// The name of a job's record file: the label percent-encoded (only ASCII
// letters, digits, ".", "-" and "_" stay as they are; a leading "." is
// encoded) followed by ".job". A label can never name a file outside its
// domain's directory.
std::string record_file_name(std::string_view label);

// Percent-encoding of the record form: bytes below 0x21 or above 0x7E and
// "%" become %XX (upper-case hexadecimal).
std::string percent_encode(std::string_view bytes);
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace linux_host::launchd
