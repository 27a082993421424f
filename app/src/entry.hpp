// The process entry: the first argument chooses the role of the process. The
// machine service and the RMM worker run from the executable itself; the
// agent roles and launcher mode run from the agent module, which only they
// load.
#pragma once

namespace zedeviv {

int entry(int argc, char** argv);

}  // namespace zedeviv
