// The calling thread's name, as the kernel keeps it.
#pragma once

#include <string>
#include <string_view>

namespace pelm_base::async {

// Names the calling thread. Linux keeps 15 bytes; a longer name is cut there
// (at a character boundary), which is not an error.
void set_current_thread_name(std::string_view name);
// The name as the kernel keeps it.
std::string current_thread_name();

}  // namespace pelm_base::async
