// Process entry: the first argument chooses the role of the process.
#include "pelm-service/src/cli/entry.hpp"

int main(int argc, char** argv) { return pelm_service::cli::entry(argc, argv); }
