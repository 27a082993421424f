// The reader of the update's disk image (the hdiutil stand-in's tar
// archives, plain or gzip-compressed) on any bytes, handed out in pieces
// of every size: each entry it gives has a name below the volume, and
// unpacking the image into a folder of a private directory puts nothing
// anywhere else in it (a folder beside the volume, which links in an image
// may name, stays empty).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/private_dir.hpp"
#include "linux-host/programs/hdiutil/archive.hpp"
#include "linux-host/programs/hdiutil/unpack.hpp"

namespace {

namespace fs = std::filesystem;

class MemorySource final : public hdiutil::Source {
 public:
  MemorySource(std::span<const std::uint8_t> data, std::size_t chunk)
      : data_(data), chunk_(chunk) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), data_.size(), chunk_});
    if (n != 0) std::memcpy(buffer.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
};

bool below_volume(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '/' || path.back() == '/' || path.find("//") != std::string_view::npos)
    return false;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

void read_entries(std::span<const std::uint8_t> image, std::size_t chunk) {
  MemorySource source(image, chunk);
  hdiutil::ArchiveReader reader(source);
  std::uint8_t buffer[700];
  for (int entries = 0; entries < 10000; ++entries) {
    auto e = reader.next();
    if (!e) {
      PELM_FUZZ_CHECK(!e.error().empty());
      return;
    }
    if (!*e) return;
    PELM_FUZZ_CHECK(below_volume((*e)->path));
    PELM_FUZZ_CHECK((*e)->mode <= 07777);
    if ((*e)->kind == hdiutil::Entry::Kind::hardlink) {
      PELM_FUZZ_CHECK(!(*e)->link.empty() && below_volume((*e)->link));
    }
    std::uint64_t got = 0;
    for (;;) {
      auto n = reader.read_data(buffer);
      if (!n || *n == 0) break;
      got += *n;
      PELM_FUZZ_CHECK(got <= (*e)->size);
    }
  }
}

// Opens every folder below `dir` to its owner, so that it can go.
void open_up(const fs::path& dir) {
  std::error_code ec;
  ::chmod(dir.c_str(), 0700);
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
}

void unpack(std::span<const std::uint8_t> image, std::size_t chunk) {
  pelm_fuzz::PrivateDir dir("update-image");
  const fs::path volume = dir.path() / "volume";
  const fs::path beside = dir.path() / "beside";
  PELM_FUZZ_CHECK(fs::create_directory(volume) && fs::create_directory(beside));
  const int fd = ::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  PELM_FUZZ_CHECK(fd >= 0);
  MemorySource source(image, chunk);
  hdiutil::ArchiveReader reader(source);
  (void)hdiutil::unpack(reader, fd);
  ::close(fd);
  std::error_code ec;
  PELM_FUZZ_CHECK(fs::is_empty(beside, ec));
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path(), ec)) {
    (void)entry;
    ++entries;
  }
  PELM_FUZZ_CHECK(entries == 2);
  open_up(volume);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the image comes in.
  const std::size_t chunk = 1 + data[0] % 64 * 97;
  const std::span<const std::uint8_t> image(data + 1, size - 1);
  read_entries(image, chunk);
  unpack(image, chunk);
  return 0;
}
