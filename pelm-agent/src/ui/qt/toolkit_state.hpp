// What only the toolkit knows about this process's windows, in a form the
// toolkit-free controllers can ask for.
#pragma once

#include <optional>

namespace pelm_agent::ui {

// Whether one of this process's windows is the active one (false off the UI
// thread); none while no application object exists.
std::optional<bool> toolkit_application_active();

}  // namespace pelm_agent::ui
