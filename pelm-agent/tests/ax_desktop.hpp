// A desktop for the accessibility stand-in (PELM_AX_FIXTURE): one trusted
// application, "Editor" (pid 42), with a window "Notes" that holds a "Save"
// button that can be pressed.
#pragma once

#include <string_view>

namespace pelm_agent::testing_support {

inline constexpr std::string_view kAxDesktop = R"({
  "trusted": true,
  "window_list": [{"kCGWindowLayer": 0, "kCGWindowOwnerPID": 42, "kCGWindowOwnerName": "Editor"}],
  "focused_application": 42,
  "apps": [{"pid": 42, "id": "app", "attrs": {"AXRole": "AXApplication", "AXTitle": "Editor"},
    "children": [{"id": "win", "window_id": 7,
      "attrs": {"AXRole": "AXWindow", "AXTitle": "Notes",
                "AXPosition": {"point": [10, 20]}, "AXSize": {"size": [400, 300]}},
      "children": [{"id": "save", "actions": ["AXPress"],
        "attrs": {"AXRole": "AXButton", "AXTitle": "Save",
                  "AXPosition": {"point": [20, 40]}, "AXSize": {"size": [80, 24]}}}]}]}]
})";

}  // namespace pelm_agent::testing_support
