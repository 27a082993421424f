// The one place that brings in std::expected. Code includes this header
// rather than <expected>, so that a build with a standard library that lacks
// it (clang 14 over libstdc++ 12, used for the fuzz targets) can supply a
// stand-in here without touching the callers.
#pragma once

#include <expected>
