#include "pelm-base/tests/support/freed_memory_scan.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pelm_base::test_support::freed_memory {

namespace {

// Written only while no scan runs; read by deletes that saw g_scan set.
const char* g_marker = nullptr;
std::size_t g_marker_size = 0;
std::atomic<bool> g_scan{false};
std::atomic<int> g_hits{0};

void scan(void* p) noexcept {
  if (p == nullptr || !g_scan.load(std::memory_order_acquire)) return;
  const std::size_t n = malloc_usable_size(p);
  if (memmem(p, n, g_marker, g_marker_size) != nullptr) {
    g_hits.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

void start(std::string_view marker) {
  g_scan.store(false, std::memory_order_release);
  g_marker = marker.data();
  g_marker_size = marker.size();
  g_hits.store(0, std::memory_order_relaxed);
  g_scan.store(true, std::memory_order_release);
}

int stop() {
  g_scan.store(false, std::memory_order_release);
  return g_hits.load(std::memory_order_relaxed);
}

}  // namespace pelm_base::test_support::freed_memory

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  pelm_base::test_support::freed_memory::scan(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  pelm_base::test_support::freed_memory::scan(p);
  std::free(p);
}
