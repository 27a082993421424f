// The disk images of the hdiutil stand-in, read: a tar archive (POSIX
// ustar, GNU tar's own form with its long names, pax headers), as it is or
// gzip-compressed, entry by entry. An update's image comes from the
// backend: the reader trusts none of its sizes, names or checksums, and
// hands out only what can be unpacked safely (unpack.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pelm-base/src/expected.hpp"

namespace hdiutil {

// Where the image's bytes come from: a file, or memory.
class Source {
 public:
  virtual ~Source() = default;
  // Up to buffer.size() bytes; 0 at the end.
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
};

struct Entry {
  enum class Kind { file, directory, symlink, hardlink };
  Kind kind = Kind::file;
  // Relative to the volume's top, in parts joined by "/": none of them
  // empty, "." or "..". Empty for the top itself ("./").
  std::string path;
  // A symbolic link's target as it is, or the path (as above) of the entry
  // a hard link names.
  std::string link;
  std::uint32_t mode = 0;  // permission bits, 07777 at most
  std::int64_t mtime = 0;  // seconds since 1970
  std::uint64_t size = 0;  // a file's data
};

class ArchiveReader {
 public:
  explicit ArchiveReader(Source& source);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry (the data of the one before is skipped); none at the
  // archive's end, which is also where a compressed image's stream must end
  // intact. An error names what is wrong with the image.
  std::expected<std::optional<Entry>, std::string> next();
  // The current file's data, up to buffer.size() bytes at a time; 0 at its
  // end.
  std::expected<std::size_t, std::string> read_data(std::span<std::uint8_t> buffer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hdiutil
