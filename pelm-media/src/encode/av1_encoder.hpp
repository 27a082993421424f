// The AV1 encoder of the custom-video stream. Its one definition is the
// native layer's libaom encoder, which the WebRTC track's encoder shares;
// these are the names the media library's callers use.
#pragma once

#include "native/src/encode/av1_encoder.hpp"

namespace pelm_media::encode {

using pelm_core::encode::Codec;
using pelm_core::encode::EncodedFrame;

using pelm_native::encode::Av1Encoder;
using pelm_native::encode::choose_layout;
using pelm_native::encode::default_bitrate_bps;
using pelm_native::encode::EncodeError;
using pelm_native::encode::EncoderLayout;
using pelm_native::encode::frame_duration;
using pelm_native::encode::I420Planes;
using pelm_native::encode::I420View;
using pelm_native::encode::kbps_for;
using pelm_native::encode::kFirstFrameDuration;
using pelm_native::encode::online_cpus;
using pelm_native::encode::pts_90khz;

}  // namespace pelm_media::encode
