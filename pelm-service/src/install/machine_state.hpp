// The machine's configuration, device record and hand-over file, prepared
// by the self-install from the portable instance's hand-over file.
//
// The portable file is read and checked first, before the installation
// touches anything (read_portable_handover); the machine state is written
// from the record in memory once the new bundle is in place
// (prepare_machine_state); the portable file is removed only after the
// installed service has been started (remove_portable_handover), so that a
// failed install leaves it for another try.
#pragma once

#include <filesystem>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-service/src/install/error.hpp"
#include "pelm-service/src/install/handover.hpp"

namespace pelm_service::install {

template <class T>
using Task = pelm_base::async::Task<T>;

// The portable hand-over record. No file: "the hand-over file is missing";
// an unreadable, linked, non-regular or malformed file: the device storage
// text ("device record failed validation: the hand-over file is
// malformed", ...).
Task<std::expected<handover::Handover, InstallError>> read_portable_handover(
    std::filesystem::path portable);

struct MachineState {
  std::filesystem::path config_path;    // the configuration prepared
  std::filesystem::path handover_path;  // "handover.bin" beside the machine device record
};

// For the configuration path (the machine configuration unless the command
// line named another): initializes the device with the record's gateway and insecure-gateway
// permission and no token file (creating the configuration and an
// unregistered device record when absent, keeping a registered one), loads
// the configuration and writes the record, unchanged, as "handover.bin"
// beside the machine device record.
Task<std::expected<MachineState, InstallError>> prepare_machine_state(
    handover::Handover record, std::filesystem::path config_path);

// Removes the portable file; a failure only logs the warning "the portable
// hand-over file could not be removed".
Task<void> remove_portable_handover(std::filesystem::path portable);

}  // namespace pelm_service::install
