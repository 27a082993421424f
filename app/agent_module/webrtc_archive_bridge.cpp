// What lets the system's WebRTC archive live in a shared object. Its objects
// were compiled for executables: they read a few data objects of the C and
// C++ runtime and of Abseil directly rather than through the global offset
// table, and two keep a thread-local variable at a fixed offset from the
// thread pointer. Neither can be linked into a module. So the module holds
// its own copies of those data objects (hidden, so that every reference in
// the module binds to them), filled from the real ones before any other
// initialiser of the module runs, and its own definitions of the two
// objects' functions, whose thread-local variables are the module's.
//
// Only data that nobody writes is copied: the standard streams' pointers,
// two constant addresses, an empty tag, the stream classes' virtual tables
// (an object's virtual calls and type checks read the same entries from a
// copy) and a constant character table.
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "api/task_queue/task_queue_base.h"
#include "rtc_base/synchronization/yield_policy.h"

#define PELM_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
PELM_HIDDEN void* pelm_copy_stderr __asm__("stderr");
PELM_HIDDEN void* pelm_copy_stdout __asm__("stdout");
PELM_HIDDEN alignas(8) unsigned char pelm_copy_in6addr_any[16] __asm__("in6addr_any");
PELM_HIDDEN alignas(8) unsigned char pelm_copy_in6addr_loopback[16] __asm__("in6addr_loopback");
PELM_HIDDEN unsigned char pelm_copy_nothrow[1] __asm__("_ZSt7nothrow");
PELM_HIDDEN void* pelm_copy_ostringstream_vtt[4] __asm__(
    "_ZTTNSt7__cxx1119basic_ostringstreamIcSt11char_traitsIcESaIcEEE");
PELM_HIDDEN void* pelm_copy_ostringstream_vtable[10] __asm__(
    "_ZTVNSt7__cxx1119basic_ostringstreamIcSt11char_traitsIcESaIcEEE");
PELM_HIDDEN void* pelm_copy_streambuf_vtable[16] __asm__(
    "_ZTVSt15basic_streambufIcSt11char_traitsIcEE");
PELM_HIDDEN void* pelm_copy_stringbuf_vtable[16] __asm__(
    "_ZTVNSt7__cxx1115basic_stringbufIcSt11char_traitsIcESaIcEEE");
PELM_HIDDEN void* pelm_copy_ios_vtable[4] __asm__("_ZTVSt9basic_iosIcSt11char_traitsIcEE");
PELM_HIDDEN alignas(8) unsigned char pelm_copy_ascii_property_bits[256] __asm__(
    "_ZN4absl7debian314ascii_internal13kPropertyBitsE");
}

namespace {

struct Copy {
  const char* name;
  void* to;
  std::size_t size;
};

// The real object `name` (its definition in a library the module depends on:
// the module's own copy is hidden, so the lookup never finds it), copied
// whole; a size other than ours means a runtime this module was not built
// for, and nothing may run on a partial copy.
void copy_from_runtime(const Copy& c) {
  void* real = ::dlsym(RTLD_DEFAULT, c.name);
  Dl_info info{};
  void* entry = nullptr;
  const bool found =
      real != nullptr && ::dladdr1(real, &info, &entry, RTLD_DL_SYMENT) != 0 && entry != nullptr;
  if (!found || static_cast<const ElfW(Sym)*>(entry)->st_size != c.size) {
    static constexpr char kText[] = "zedeviv: the agent module does not match the runtime\n";
    (void)!::write(2, kText, sizeof kText - 1);
    std::abort();
  }
  std::memcpy(c.to, real, c.size);
}

__attribute__((constructor(101))) void copy_runtime_objects() {
  const Copy copies[] = {
      {"stderr", &pelm_copy_stderr, sizeof pelm_copy_stderr},
      {"stdout", &pelm_copy_stdout, sizeof pelm_copy_stdout},
      {"in6addr_any", pelm_copy_in6addr_any, sizeof pelm_copy_in6addr_any},
      {"in6addr_loopback", pelm_copy_in6addr_loopback, sizeof pelm_copy_in6addr_loopback},
      {"_ZSt7nothrow", pelm_copy_nothrow, sizeof pelm_copy_nothrow},
      {"_ZTTNSt7__cxx1119basic_ostringstreamIcSt11char_traitsIcESaIcEEE",
       pelm_copy_ostringstream_vtt, sizeof pelm_copy_ostringstream_vtt},
      {"_ZTVNSt7__cxx1119basic_ostringstreamIcSt11char_traitsIcESaIcEEE",
       pelm_copy_ostringstream_vtable, sizeof pelm_copy_ostringstream_vtable},
      {"_ZTVSt15basic_streambufIcSt11char_traitsIcEE", pelm_copy_streambuf_vtable,
       sizeof pelm_copy_streambuf_vtable},
      {"_ZTVNSt7__cxx1115basic_stringbufIcSt11char_traitsIcESaIcEEE", pelm_copy_stringbuf_vtable,
       sizeof pelm_copy_stringbuf_vtable},
      {"_ZTVSt9basic_iosIcSt11char_traitsIcEE", pelm_copy_ios_vtable, sizeof pelm_copy_ios_vtable},
      {"_ZN4absl7debian314ascii_internal13kPropertyBitsE", pelm_copy_ascii_property_bits,
       sizeof pelm_copy_ascii_property_bits},
  };
  for (const Copy& c : copies) copy_from_runtime(c);
}

thread_local webrtc::TaskQueueBase* current_task_queue = nullptr;
thread_local rtc::YieldInterface* current_yield_policy = nullptr;

}  // namespace

namespace webrtc {

TaskQueueBase* TaskQueueBase::Current() { return current_task_queue; }

TaskQueueBase::CurrentTaskQueueSetter::CurrentTaskQueueSetter(TaskQueueBase* task_queue)
    : previous_(current_task_queue) {
  current_task_queue = task_queue;
}

TaskQueueBase::CurrentTaskQueueSetter::~CurrentTaskQueueSetter() { current_task_queue = previous_; }

}  // namespace webrtc

namespace rtc {

ScopedYieldPolicy::ScopedYieldPolicy(YieldInterface* policy) : previous_(current_yield_policy) {
  current_yield_policy = policy;
}

ScopedYieldPolicy::~ScopedYieldPolicy() { current_yield_policy = previous_; }

void ScopedYieldPolicy::YieldExecution() {
  if (current_yield_policy != nullptr) current_yield_policy->YieldExecution();
}

}  // namespace rtc
