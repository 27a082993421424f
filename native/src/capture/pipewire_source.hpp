// Screen capture of a GNOME Wayland desktop: the PipeWire stream of one
// monitor of the live mutter session (linux-host/facilities/wayland), read
// on a PipeWire thread of this source's own, with the cursor from the
// stream's metadata. PipeWire is used for these desktops only.
//
// mutter sends a buffer when the monitor (or only the cursor) changed. Each
// buffer is written into the source's pictures as it comes, on the PipeWire
// thread: the tiles that the buffer's damage metadata touches (all of them
// when it has none) and that differ from the picture kept; the buffer goes
// back to the stream at once. While every picture is held by consumers, the
// newest buffer is kept back (the damage of those it replaces added to its
// own) and written by the next pass that finds a picture free. The stream's
// thread wakes the capture thread when it took something (ready_fd).
#pragma once

#include <atomic>
#include <memory>

#include "native/src/capture/compositor_source.hpp"

namespace linux_host::wayland {
class MutterSession;
}

namespace pelm_native::capture {

class PipeWireSource final : public CompositorSource {
 public:
  explicit PipeWireSource(Logger log);
  ~PipeWireSource() override;
  PipeWireSource(const PipeWireSource&) = delete;
  PipeWireSource& operator=(const PipeWireSource&) = delete;

  const char* backend() const override { return "pipewire"; }
  const char* changes_from() const override { return "damage"; }
  // Holds the live mutter session (or opens one) and starts the stream.
  bool start(std::uint32_t display_id, std::string* why) override;
  void prepare() override;
  bool lost() const override;
  std::string lost_reason() const override;
  bool changed() override;
  std::unique_ptr<webrtc::MouseCursor> cursor() override;
  // Readable once the stream's thread took a picture or a cursor image (or
  // the stream failed); changed() reads it empty.
  int ready_fd() const override { return ready_fd_; }

  struct Stream;

 private:
  void signal_ready() const;

  Logger log_;
  int ready_fd_ = -1;
  std::shared_ptr<linux_host::wayland::MutterSession> session_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace pelm_native::capture
