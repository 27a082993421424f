#include "pelm-agent/src/video_stream/thread_name.hpp"

#include <pthread.h>

#include "pelm-base/src/text/utf8.hpp"

namespace pelm_agent::video_stream {

std::string media_thread_name(std::string_view prefix, std::string_view attempt_id) {
  std::string name(prefix);
  name += pelm_base::text::utf8_cut(attempt_id, 8);
  return name;
}

void name_current_thread(std::string_view name) {
  const std::string cut(pelm_base::text::utf8_cut(name, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace pelm_agent::video_stream
