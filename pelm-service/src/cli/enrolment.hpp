// The command line's names for the enrolment helpers, which the device
// set-up (provision) uses too and so keeps.
#pragma once

#include "pelm-service/src/provision/enrolment.hpp"

namespace pelm_service::cli {

using provision::device_store;
using provision::kRegistrationTokenVariable;
using provision::registration_token_from_environment;

}  // namespace pelm_service::cli
