// Clang's thread-safety annotations: which mutex guards which member, and
// which functions take, give back or need it. Clang checks them with
// -Wthread-safety (the fuzz build does); under GCC they are empty.
//
//   pelm_base::Mutex mutex_;
//   int count_ PELM_GUARDED_BY(mutex_) = 0;
//   void bump_locked() PELM_REQUIRES(mutex_);
//
// std::mutex carries no annotations in libstdc++: a guarded member's mutex
// is a pelm_base::Mutex and its holder a pelm_base::MutexLock (mutex.hpp).
#pragma once

#if defined(__clang__)
#define PELM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELM_THREAD_ANNOTATION(x)
#endif

#define PELM_CAPABILITY(x) PELM_THREAD_ANNOTATION(capability(x))
#define PELM_SCOPED_CAPABILITY PELM_THREAD_ANNOTATION(scoped_lockable)
#define PELM_GUARDED_BY(x) PELM_THREAD_ANNOTATION(guarded_by(x))
#define PELM_PT_GUARDED_BY(x) PELM_THREAD_ANNOTATION(pt_guarded_by(x))
#define PELM_ACQUIRED_BEFORE(...) PELM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define PELM_ACQUIRED_AFTER(...) PELM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define PELM_REQUIRES(...) PELM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PELM_ACQUIRE(...) PELM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PELM_RELEASE(...) PELM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PELM_TRY_ACQUIRE(...) PELM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PELM_EXCLUDES(...) PELM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PELM_ASSERT_CAPABILITY(x) PELM_THREAD_ANNOTATION(assert_capability(x))
#define PELM_RETURN_CAPABILITY(x) PELM_THREAD_ANNOTATION(lock_returned(x))
#define PELM_NO_THREAD_SAFETY_ANALYSIS PELM_THREAD_ANNOTATION(no_thread_safety_analysis)
