// An ordinary account that a test makes for itself and removes when it ends,
// after its last process (also the accounts of an earlier run that was
// killed): for programs that refuse root or a bus that takes only its user.
// Needs root.
#pragma once

#include "pelm-base/tests/support/test_account.hpp"

namespace linux_host::testing {

using ScratchAccount = pelm_test_support::TestAccount;

}  // namespace linux_host::testing
