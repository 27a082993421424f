// The other applications' offers on a wlroots compositor's data-control
// device (wlr_session.hpp), kept as the device's events announce them: each
// offer with the MIME types it names, which any application chooses, and
// the one that became the selection. The offers are the compositor's
// objects: each is destroyed once, through `destroy`, when it is of no more
// use, so that no event arrives for it after.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace linux_host::wayland {

class DataOffers {
 public:
  struct Offer {
    void* proxy = nullptr;
    std::vector<std::string> mime_types;
  };
  using Destroy = void (*)(void* proxy);

  explicit DataOffers(Destroy destroy) : destroy_(destroy) {}
  DataOffers(const DataOffers&) = delete;
  DataOffers& operator=(const DataOffers&) = delete;

  // A new offer (the device's data_offer event); the offer's own events
  // name the returned one.
  Offer* announced(void* proxy);
  // One MIME type of an offer (its offer event).
  static void offered(Offer* offer, const char* mime_type);
  // The offer that now is the selection, or none (the device's selection
  // event); `ours` while our own source holds the clipboard, whose offer
  // goes at once. Every other announced offer goes.
  void selected(void* proxy, bool ours);

  // Another application's selection; none while there is none, or ours.
  const Offer* selection() const { return selection_.get(); }
  // The changes of the selection since the first one, ours not counted.
  std::uint64_t changes() const { return changes_; }
  // Destroys every offer; called before the connection goes.
  void clear();

 private:
  Destroy destroy_;
  std::vector<std::unique_ptr<Offer>> announced_;  // not yet the selection
  std::unique_ptr<Offer> selection_;
  bool known_ = false;  // the first selection event came
  std::uint64_t changes_ = 0;
};

}  // namespace linux_host::wayland
