#include "pelm-core/src/encode/encoded_frame.hpp"

namespace pelm_core::encode {

std::string_view codec_name(Codec codec) { return codec == Codec::H264 ? "H264" : "Av1"; }

}  // namespace pelm_core::encode
