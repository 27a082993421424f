// The Qt Quick windows as the agent's toolkit table: what the entry of the
// module with windows installs (install_toolkit, toolkit.hpp).
#pragma once

#include "pelm-agent/src/ui/toolkit.hpp"

namespace pelm_agent::ui {

const Toolkit& qt_toolkit();

}  // namespace pelm_agent::ui
