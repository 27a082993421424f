// An image's entries (archive.hpp) unpacked below a folder, and never
// outside it: every name is walked one folder at a time from the folder's
// descriptor without following a link, so that a link the image made, or
// one already there, cannot take a later entry elsewhere; a hard link names
// an entry below the folder in the same way. Files and links get the
// image's permission bits and times, folders theirs once all is unpacked;
// the owner is the one who unpacks. A device or a pipe is refused.
#pragma once

#include <string>

#include "linux-host/programs/hdiutil/archive.hpp"
#include "pelm-base/src/expected.hpp"

namespace hdiutil {

// Unpacks every entry below the folder open at `folder` (a descriptor the
// caller keeps). What was unpacked before a failure stays for the caller
// to remove.
std::expected<void, std::string> unpack(ArchiveReader& reader, int folder);

// The image in the file `image` unpacked into the folder `folder`.
std::expected<void, std::string> unpack_file(const std::string& image, const std::string& folder);

}  // namespace hdiutil
