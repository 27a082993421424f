#include "linux-host/facilities/wayland/wlr_offers.hpp"

#include <utility>

namespace linux_host::wayland {

DataOffers::Offer* DataOffers::announced(void* proxy) {
  auto offer = std::make_unique<Offer>();
  offer->proxy = proxy;
  announced_.push_back(std::move(offer));
  return announced_.back().get();
}

void DataOffers::offered(Offer* offer, const char* mime_type) {
  if (offer != nullptr && mime_type != nullptr) offer->mime_types.emplace_back(mime_type);
}

void DataOffers::selected(void* proxy, bool ours) {
  std::unique_ptr<Offer> named;
  for (auto& o : announced_) {
    if (proxy != nullptr && o->proxy == proxy) {
      named = std::move(o);
    } else {
      destroy_(o->proxy);
    }
  }
  announced_.clear();
  if (selection_) destroy_(selection_->proxy);
  selection_.reset();
  if (ours) {
    if (named) destroy_(named->proxy);
  } else {
    selection_ = std::move(named);
  }
  if (known_ && !ours) ++changes_;
  known_ = true;
}

void DataOffers::clear() {
  if (selection_) destroy_(selection_->proxy);
  selection_.reset();
  for (auto& o : announced_) destroy_(o->proxy);
  announced_.clear();
}

}  // namespace linux_host::wayland
