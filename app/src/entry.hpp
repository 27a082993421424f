// The process entry: the first argument chooses the role of the process. The
// machine service and the RMM worker run from the executable itself; the
// session agents from the agent module, and the window roles and launcher
// mode from the windows module, which only they load.
#pragma once

namespace zedeviv {

int entry(int argc, char** argv);

}  // namespace zedeviv
