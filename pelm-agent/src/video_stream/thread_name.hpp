// Names of the media threads: a fixed prefix and the first 8 bytes of the
// attempt id (fewer when a UTF-8 character would be cut). Linux keeps at most
// 15 bytes of a thread's name; a longer name is cut there (not an error).
#pragma once

#include <string>
#include <string_view>

namespace pelm_agent::video_stream {

// `prefix` followed by at most 8 bytes of `attempt_id`, cut before a
// character that would not fit whole.
std::string media_thread_name(std::string_view prefix, std::string_view attempt_id);

// Names the calling thread (the kernel keeps the first 15 bytes, cut at a
// UTF-8 character boundary).
void name_current_thread(std::string_view name);

}  // namespace pelm_agent::video_stream
