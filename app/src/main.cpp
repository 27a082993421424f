// Process entry: the first argument chooses the role of the process.
#include "app/src/entry.hpp"

int main(int argc, char** argv) { return zedeviv::entry(argc, argv); }
