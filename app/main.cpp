// Process entry: the first argument chooses the role of the process.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("Error: the service command line is not built yet\n", stderr);
  return 1;
}
