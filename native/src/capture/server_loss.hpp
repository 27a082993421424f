// Keeps a lost X server from ending the process: Xlib's default on a broken
// connection is exit(). The capturer's connection instead raises a flag that
// the capture code treats as a permanent capture error.
#pragma once

#include <atomic>

namespace webrtc {
class DesktopCaptureOptions;
}

namespace pelm_native::capture {

// `lost` must outlive the options' X connection.
void watch_for_server_loss(const webrtc::DesktopCaptureOptions& options, std::atomic<bool>* lost);

}  // namespace pelm_native::capture
