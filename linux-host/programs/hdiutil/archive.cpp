#include "linux-host/programs/hdiutil/archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace hdiutil {

namespace {

constexpr std::size_t kBlock = 512;
// A long name, a long link target or a pax header: far more than any path
// the kernel takes, far less than memory.
constexpr std::uint64_t kMaxMeta = 1 << 20;

// The image's bytes after their compression, if any, is undone.
class Stream {
 public:
  explicit Stream(Source& source) : source_(source) {}
  ~Stream() {
    if (gzip_) inflateEnd(&z_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Up to out.size() bytes, fewer only at the end of the data.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) {
    if (!started_) {
      if (auto ok = start(); !ok) return std::unexpected(ok.error());
    }
    std::size_t done = 0;
    while (done < out.size()) {
      auto n = gzip_ ? inflate_some(out.subspan(done)) : plain_some(out.subspan(done));
      if (!n) return n;
      if (*n == 0) break;
      done += *n;
    }
    return done;
  }

  // After the archive's end: a compressed stream must end intact (its
  // checksum and length), so that an image cut short is found.
  std::expected<void, std::string> finish() {
    if (!started_) {
      if (auto ok = start(); !ok) return ok;
    }
    std::array<std::uint8_t, 16384> scratch{};
    while (gzip_ && !ended_) {
      auto n = inflate_some(scratch);
      if (!n) return std::unexpected(n.error());
    }
    return {};
  }

 private:
  std::expected<void, std::string> start() {
    started_ = true;
    // The first bytes tell the compression.
    while (in_size_ < 6) {
      auto n = source_.read(std::span(in_).subspan(in_size_));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      in_size_ += *n;
    }
    const auto starts = [&](std::initializer_list<std::uint8_t> magic) {
      return in_size_ >= magic.size() && std::equal(magic.begin(), magic.end(), in_.begin());
    };
    if (starts({0x1f, 0x8b})) {
      gzip_ = true;
      std::memset(&z_, 0, sizeof z_);
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return std::unexpected("out of memory");
      z_.next_in = in_.data();
      z_.avail_in = static_cast<uInt>(in_size_);
      return {};
    }
    if (starts({'B', 'Z', 'h'}) || starts({0xfd, '7', 'z', 'X', 'Z', 0}) ||
        starts({0x28, 0xb5, 0x2f, 0xfd})) {
      return std::unexpected("compressed in a form hdiutil does not read (gzip only)");
    }
    return {};
  }

  std::expected<std::size_t, std::string> plain_some(std::span<std::uint8_t> out) {
    if (in_at_ < in_size_) {
      const std::size_t n = std::min(out.size(), in_size_ - in_at_);
      std::memcpy(out.data(), in_.data() + in_at_, n);
      in_at_ += n;
      return n;
    }
    return source_.read(out);
  }

  std::expected<std::size_t, std::string> inflate_some(std::span<std::uint8_t> out) {
    if (ended_) return 0;
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
    for (;;) {
      if (z_.avail_in == 0 && !source_ended_) {
        auto n = source_.read(in_);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) source_ended_ = true;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(*n);
      }
      const uInt before = z_.avail_out;
      const int rc = ::inflate(&z_, Z_NO_FLUSH);
      const std::size_t made = before - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // Another gzip member may follow, as gzip itself allows; anything
        // else after the stream is left unread, as gzip leaves it.
        if (!next_member()) ended_ = true;
        if (made != 0 || ended_) return made;
        continue;
      }
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        return std::unexpected("the image is damaged (its compressed data does not check)");
      }
      if (rc == Z_MEM_ERROR) return std::unexpected("out of memory");
      if (made != 0) return made;
      if (z_.avail_in == 0 && source_ended_) return std::unexpected("the image is cut short");
      if (rc == Z_BUF_ERROR && z_.avail_in != 0) {
        return std::unexpected("the image is damaged (its compressed data does not check)");
      }
    }
  }

  bool next_member() {
    if (z_.avail_in == 0 && !source_ended_) {
      auto n = source_.read(in_);
      if (!n || *n == 0) {
        source_ended_ = true;
        return false;
      }
      z_.next_in = in_.data();
      z_.avail_in = static_cast<uInt>(*n);
    }
    if (z_.avail_in < 2 || z_.next_in[0] != 0x1f || z_.next_in[1] != 0x8b) return false;
    return inflateReset(&z_) == Z_OK;
  }

  Source& source_;
  bool started_ = false;
  bool gzip_ = false;
  bool ended_ = false;
  bool source_ended_ = false;
  z_stream z_{};
  std::array<std::uint8_t, 65536> in_{};
  std::size_t in_size_ = 0;  // the plain bytes read to tell the compression
  std::size_t in_at_ = 0;
};

// A numeric field: octal digits (blank or NUL padded), or GNU tar's
// base-256 form for a value too large for them.
std::optional<std::int64_t> number(std::string_view field, bool may_be_negative) {
  if (!field.empty() && (static_cast<std::uint8_t>(field[0]) & 0x80) != 0) {
    const bool negative = (static_cast<std::uint8_t>(field[0]) & 0x40) != 0;
    if (negative && !may_be_negative) return std::nullopt;
    std::uint64_t v = static_cast<std::uint8_t>(field[0]) & 0x3f;
    if (negative) v |= ~std::uint64_t{0x3f};
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (!negative && (v >> 55) != 0) return std::nullopt;
      if (negative && (v >> 55) != 0x1ff) return std::nullopt;
      v = (v << 8) | static_cast<std::uint8_t>(field[i]);
    }
    if (!negative && v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    if ((v >> 60) != 0) return std::nullopt;
    v = (v << 3) | static_cast<std::uint64_t>(field[i] - '0');
  }
  // The digits end at a blank, a NUL or the field's end (what follows is
  // the writer's padding).
  if (i < field.size() && field[i] != ' ' && field[i] != '\0') return std::nullopt;
  // A field of blanks (or NULs) alone is 0, as the usual readers take it.
  return static_cast<std::int64_t>(digits == 0 ? 0 : v);
}

// A NUL-terminated field of at most its size.
std::string_view text(const std::uint8_t* block, std::size_t at, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(block) + at;
  return std::string_view(p, strnlen(p, size));
}

// A member's name as the volume's path (Entry::path).
std::expected<std::string, std::string> volume_path(std::string_view name) {
  if (name.empty()) return std::unexpected("an entry without a name");
  if (name.front() == '/') {
    return std::unexpected("an entry named outside the volume (" + std::string(name) + ")");
  }
  std::string out;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      return std::unexpected("an entry named outside the volume (" + std::string(name) + ")");
    }
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// A decimal number of a pax record (a time may have a fraction, which is
// dropped).
std::optional<std::int64_t> pax_number(std::string_view v, bool time) {
  bool negative = false;
  if (time && !v.empty() && v.front() == '-') {
    negative = true;
    v.remove_prefix(1);
  }
  if (time) v = v.substr(0, v.find('.'));
  if (v.empty() || v.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

}  // namespace

struct ArchiveReader::Impl {
  explicit Impl(Source& source) : stream(source) {}

  Stream stream;
  bool ended = false;
  std::uint64_t data_left = 0;  // of the current entry
  std::uint64_t padding = 0;    // after it, to the next block
  // Whether the data is the entry's (a file's); another entry's, which a
  // writer may give one, is skipped unread.
  bool file_data = false;

  std::expected<void, std::string> exact(std::span<std::uint8_t> out) {
    auto n = stream.read(out);
    if (!n) return std::unexpected(n.error());
    if (*n != out.size()) return std::unexpected("the image is cut short");
    return {};
  }

  std::expected<void, std::string> skip(std::uint64_t n) {
    std::array<std::uint8_t, 16384> scratch{};
    while (n != 0) {
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
      if (auto ok = exact(std::span(scratch).first(part)); !ok) return ok;
      n -= part;
    }
    return {};
  }

  // The data of a meta entry (a long name, a pax header).
  std::expected<std::string, std::string> meta(std::uint64_t size) {
    if (size > kMaxMeta) return std::unexpected("the image is damaged (a header too long)");
    std::string out(static_cast<std::size_t>(size), '\0');
    if (auto ok = exact(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())); !ok)
      return std::unexpected(ok.error());
    if (auto ok = skip((kBlock - size % kBlock) % kBlock); !ok) return std::unexpected(ok.error());
    return out;
  }

  struct Overrides {
    std::optional<std::string> path, link;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtime;
  };

  std::expected<void, std::string> pax(std::string_view records, Overrides& o) {
    const auto damaged = [] {
      return std::unexpected<std::string>("the image is damaged (a pax header does not read)");
    };
    while (!records.empty()) {
      const std::size_t space = records.find(' ');
      if (space == std::string_view::npos || space == 0 || space > 7) return damaged();
      std::size_t length = 0;
      for (const char c : records.substr(0, space)) {
        if (c < '0' || c > '9') return damaged();
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
      if (length <= space + 1 || length > records.size() || records[length - 1] != '\n')
        return damaged();
      const std::string_view record = records.substr(space + 1, length - space - 2);
      records.remove_prefix(length);
      const std::size_t eq = record.find('=');
      if (eq == std::string_view::npos || eq == 0) return damaged();
      const std::string_view key = record.substr(0, eq);
      const std::string_view value = record.substr(eq + 1);
      if (key == "path") {
        o.path = std::string(value);
      } else if (key == "linkpath") {
        o.link = std::string(value);
      } else if (key == "size") {
        const auto n = pax_number(value, false);
        if (!n) return damaged();
        o.size = static_cast<std::uint64_t>(*n);
      } else if (key == "mtime") {
        o.mtime = pax_number(value, true);
        if (!o.mtime) return damaged();
      } else if (key.starts_with("GNU.sparse.")) {
        return std::unexpected("a sparse file in the image, which hdiutil does not unpack");
      }
    }
    return {};
  }

  std::expected<std::optional<Entry>, std::string> next() {
    if (ended) return std::optional<Entry>();
    if (auto ok = skip(data_left + padding); !ok) return std::unexpected(ok.error());
    data_left = padding = 0;
    file_data = false;
    Overrides o;
    for (;;) {
      std::array<std::uint8_t, kBlock> h{};
      auto n = stream.read(h);
      if (!n) return std::unexpected(n.error());
      const bool zero = std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
      if (*n == 0 || (*n == kBlock && zero)) {
        // The end: a block of zeros, or the data's end between entries.
        if (o.path || o.link || o.size || o.mtime) return std::unexpected("the image is cut short");
        ended = true;
        if (auto ok = stream.finish(); !ok) return std::unexpected(ok.error());
        return std::optional<Entry>();
      }
      if (*n != kBlock) return std::unexpected("the image is cut short");
      // The checksum: the header's bytes with its own field as blanks,
      // summed unsigned (or signed, as some old writers did).
      const auto stored = number(text(h.data(), 148, 8), false);
      std::int64_t sum = 0, signed_sum = 0;
      for (std::size_t i = 0; i < kBlock; ++i) {
        const std::uint8_t b = (i >= 148 && i < 156) ? ' ' : h[i];
        sum += b;
        signed_sum += static_cast<std::int8_t>(b);
      }
      if (!stored || (*stored != sum && *stored != signed_sum))
        return std::unexpected("not a disk image (no archive header where one should be)");
      const std::string_view magic(reinterpret_cast<const char*>(h.data()) + 257, 8);
      const bool posix = magic.substr(0, 6) == std::string_view("ustar\0", 6);
      const char type = static_cast<char>(h[156]);
      const auto size_field =
          number(std::string_view(reinterpret_cast<char*>(h.data()) + 124, 12), false);
      if (!size_field) return std::unexpected("the image is damaged (a size does not read)");
      const auto size = o.size ? *o.size : static_cast<std::uint64_t>(*size_field);

      if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        auto data = meta(static_cast<std::uint64_t>(*size_field));
        if (!data) return std::unexpected(data.error());
        if (type == 'L' || type == 'K') {
          std::string name(data->c_str());  // up to its NUL
          (type == 'L' ? o.path : o.link) = std::move(name);
        } else if (type == 'x') {
          if (auto ok = pax(*data, o); !ok) return std::unexpected(ok.error());
        }
        // A global pax header changes nothing that is unpacked here.
        continue;
      }
      if (type == 'V') {  // a volume label: nothing to unpack
        if (auto ok = skip(size + (kBlock - size % kBlock) % kBlock); !ok)
          return std::unexpected(ok.error());
        o = Overrides{};
        continue;
      }

      Entry e;
      std::string name;
      if (o.path) {
        name = *o.path;
      } else {
        name = std::string(text(h.data(), 0, 100));
        const std::string_view prefix = text(h.data(), 345, 155);
        if (posix && !prefix.empty()) name = std::string(prefix) + "/" + name;
      }
      auto path = volume_path(name);
      if (!path) return std::unexpected(path.error());
      e.path = std::move(*path);
      const auto mode = number(text(h.data(), 100, 8), false);
      if (!mode) return std::unexpected("the image is damaged (a mode does not read)");
      e.mode = static_cast<std::uint32_t>(*mode & 07777);
      if (o.mtime) {
        e.mtime = *o.mtime;
      } else {
        const auto mtime =
            number(std::string_view(reinterpret_cast<char*>(h.data()) + 136, 12), true);
        if (!mtime) return std::unexpected("the image is damaged (a time does not read)");
        e.mtime = *mtime;
      }
      const std::string link = o.link ? *o.link : std::string(text(h.data(), 157, 100));
      switch (type) {
        case '0':
        case '\0':
        case '7':
          e.kind = Entry::Kind::file;
          e.size = size;
          data_left = size;
          break;
        case '5':
          e.kind = Entry::Kind::directory;
          data_left = size;  // no data, but a writer may say otherwise
          break;
        case '2':
          e.kind = Entry::Kind::symlink;
          if (link.empty()) return std::unexpected("a symbolic link to nothing");
          e.link = link;
          data_left = size;
          break;
        case '1': {
          e.kind = Entry::Kind::hardlink;
          auto target = volume_path(link);
          if (!target) return std::unexpected(target.error());
          if (target->empty()) return std::unexpected("a hard link to the volume's top");
          e.link = std::move(*target);
          data_left = size;
          break;
        }
        case '3':
        case '4':
        case '6':
          return std::unexpected("a device or a pipe in the image (" + e.path + ")");
        default:
          return std::unexpected(std::string("an entry of a kind hdiutil does not unpack ('") +
                                 (type >= ' ' && type < 127 ? std::string(1, type) : "?") +
                                 "') in the image");
      }
      if (e.path.empty() && e.kind != Entry::Kind::directory)
        return std::unexpected("an entry other than a folder in the place of the volume's top");
      padding = (kBlock - data_left % kBlock) % kBlock;
      file_data = e.kind == Entry::Kind::file;
      return std::optional<Entry>(std::move(e));
    }
  }

  std::expected<std::size_t, std::string> read_data(std::span<std::uint8_t> out) {
    if (!file_data) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), data_left));
    if (n == 0) return 0;
    if (auto ok = exact(out.first(n)); !ok) return std::unexpected(ok.error());
    data_left -= n;
    return n;
  }
};

ArchiveReader::ArchiveReader(Source& source) : impl_(std::make_unique<Impl>(source)) {}
ArchiveReader::~ArchiveReader() = default;

std::expected<std::optional<Entry>, std::string> ArchiveReader::next() { return impl_->next(); }

std::expected<std::size_t, std::string> ArchiveReader::read_data(std::span<std::uint8_t> buffer) {
  return impl_->read_data(buffer);
}

}  // namespace hdiutil
