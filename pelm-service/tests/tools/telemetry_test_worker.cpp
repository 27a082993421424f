// A stand-in for the worker executable in the telemetry start tests. It is
// started as "worker --service-endpoint S --task-id T", and S names what it
// does (it never connects anywhere):
//   exit:N    exit at once with status N
//   hang      wait until killed
// It writes its argument list to the file named by the environment variable
// PELM_TELEMETRY_TEST_ARGS, when set.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* out = std::getenv("PELM_TELEMETRY_TEST_ARGS"); out != nullptr) {
    if (FILE* f = std::fopen(out, "w")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
      std::fclose(f);
    }
  }
  if (argc != 6) return 64;
  const std::string mode = argv[3];
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  for (;;) pause();
}
