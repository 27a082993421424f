#include "pelm-webrtc/src/types.hpp"

namespace pelm_webrtc {

std::string_view sdp_type_name(SdpType type) {
  switch (type) {
    case SdpType::Offer:
      return "Offer";
    case SdpType::PrAnswer:
      return "PrAnswer";
    case SdpType::Answer:
      return "Answer";
    case SdpType::Rollback:
      return "Rollback";
  }
  return "Offer";
}

SdpType sdp_type_from_native(std::int32_t number) {
  return (number >= 1 && number <= 3) ? static_cast<SdpType>(number) : SdpType::Offer;
}

}  // namespace pelm_webrtc
