// The footprint benchmark's yardstick: a process of the C and C++ runtime
// alone that waits until it is ended.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
