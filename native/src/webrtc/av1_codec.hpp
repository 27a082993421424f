// The AV1 encoder and decoder of the WebRTC-track factories. The library is
// built without its own AV1 codecs, so the track is encoded with the same
// libaom set-up as the custom-video stream (real-time screen content at a
// constant bitrate) and decoded with dav1d.
#pragma once

#include <memory>

#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_encoder.h"

namespace pelm_native {

// A single-layer (L1T1) encoder: the only scalability mode it takes.
std::unique_ptr<webrtc::VideoEncoder> create_av1_track_encoder();

// 8-bit 4:2:0 pictures; anything else fails to decode.
std::unique_ptr<webrtc::VideoDecoder> create_av1_track_decoder();

}  // namespace pelm_native
