// Screen capture of a Wayland desktop whose compositor casts its monitors
// to PipeWire: the stream of one monitor (a node of the session's PipeWire
// daemon that the compositor's backend opens: a monitor of the live mutter
// session, or an output's screen cast of KWin), read on a PipeWire thread of
// this source's own, with the cursor from the stream's metadata. PipeWire is
// used for these desktops only.
//
// The compositor sends a buffer when the monitor (or only the cursor) changed. Each
// buffer is written into the source's pictures as it comes, on the PipeWire
// thread: the tiles that the buffer's damage metadata touches (all of them
// when it has none) and that differ from the picture kept; the buffer goes
// back to the stream at once. While every picture is held by consumers, the
// newest buffer is kept back (the damage of those it replaces added to its
// own) and written by the next pass that finds a picture free. The stream's
// thread wakes the capture thread when it took something (ready_fd). A
// node that asks for it is connected anew when it sends no first picture.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "linux-host/desktop/compositor_capture.hpp"
#include "native/src/capture/compositor_source.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_native::capture {

// The PipeWire node of one monitor and its opener, as the session's chooser
// gives them (linux-host/desktop/compositor_capture.hpp).
using PipeWireNode = linux_host::compositor_capture::PipeWireNode;
using NodeOpener = linux_host::compositor_capture::NodeOpener;

class PipeWireSource final : public CompositorSource {
 public:
  // `prepare`, when given, opens what the backend needs before a monitor is
  // chosen (mutter's session, which knows the monitors).
  PipeWireSource(Logger log, NodeOpener open, std::function<void()> prepare = {});
  ~PipeWireSource() override;
  PipeWireSource(const PipeWireSource&) = delete;
  PipeWireSource& operator=(const PipeWireSource&) = delete;

  const char* backend() const override { return "pipewire"; }
  const char* changes_from() const override { return "damage"; }
  // Opens the monitor's node (holding the backend's session) and starts the
  // stream.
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
  NodeOpener open_;
  std::function<void()> prepare_;
  std::optional<PipeWireNode> node_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace pelm_native::capture
