#include "pelm-service/src/telemetry/uplink.hpp"

#include <algorithm>

#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_service::telemetry {

namespace json = pelm_base::json;

namespace {
constexpr std::string_view kTarget = "pelm_service::telemetry";

template <class T>
void push_bounded(std::deque<T>& ring, T item) {
  while (ring.size() >= kRingLimit) ring.pop_front();
  ring.push_back(std::move(item));
}

void append_array(json::String& out, const std::vector<json::Value>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    // The records come from the worker connection's reader, so they are
    // valid JSON values; one that cannot be written is written as null.
    if (!json::write(items[i], out)) out += "null";
  }
  out += ']';
}
}  // namespace

Uplink::Uplink(std::shared_ptr<rest::RestSlot> rest) : rest_(std::move(rest)) {}

void Uplink::push_sample(TelemetrySample sample) { push_bounded(samples_, std::move(sample)); }
void Uplink::push_event(TelemetryEvent event) { push_bounded(events_, std::move(event)); }

Uplink::Batch Uplink::batch() const {
  Batch b;
  const auto ns = std::min(samples_.size(), kBatchLimit);
  const auto ne = std::min(events_.size(), kBatchLimit);
  b.samples.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(ns));
  b.events.assign(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(ne));
  return b;
}

void Uplink::acknowledge(std::size_t samples, std::size_t events) {
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(samples, samples_.size())));
  events_.erase(events_.begin(),
                events_.begin() + static_cast<std::ptrdiff_t>(std::min(events, events_.size())));
}

json::String write_upload(const Uplink::Batch& batch) {
  json::String out = "{\"samples\":";
  append_array(out, batch.samples);
  out += ",\"events\":";
  append_array(out, batch.events);
  out += '}';
  return out;
}

Task<void> Uplink::flush() {
  for (;;) {
    if (samples_.empty() && events_.empty()) co_return;
    std::shared_ptr<const rest::BackendRest> rest;
    {
      auto slot = co_await rest_->lock();
      rest = *slot;
    }
    if (!rest) {
      PELM_DEBUG(kTarget, "no registration; holding telemetry in the ring");
      co_return;
    }
    Batch b = batch();
    auto upload = [&]() -> Task<rest::RestResult<void>> {
      auto req = rest->put(rest->base() + "/service-sessions/self/telemetry");
      if (!req) co_return std::unexpected(req.error());
      const json::String body = write_upload(b);
      req->json_body(body);
      auto sent = co_await req->send_without_success_body();
      co_return rest::expect_success(std::move(sent));
    };
    auto result = co_await upload();
    if (result) {
      if (failing_) {
        PELM_INFO(kTarget, "telemetry upload recovered; backlog delivered",
                  {"samples", b.samples.size()}, {"events", b.events.size()});
      }
      failing_ = false;
      acknowledge(b.samples.size(), b.events.size());
      continue;
    }
    if (!failing_) {
      PELM_WARN(kTarget, "telemetry upload failed; holding samples in the ring",
                {"code", result.error().code()}, {"message", result.error().message()});
    }
    failing_ = true;
    co_return;
  }
}

}  // namespace pelm_service::telemetry
