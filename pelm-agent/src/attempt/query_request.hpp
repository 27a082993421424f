// The request loop's reading of one channel event, shared by the query
// sessions (UIQL and the machine tree): pings and pongs are passed over, a
// closed channel ends the session, a binary message or a text over the
// limit ends it with the kind's code, and a request must name the kind's
// type, protocol version 1, this attempt and a request id of bounded size.
//
//   auto next = session::next_query_request(event, kRules, attempt_id, read_refresh);
//   if (next.end) co_return std::move(*next.end);
//   if (!next.request) continue;   // a ping or pong
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-agent/src/net/ws_connection.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_agent::session {

struct QueryRequestRules {
  std::string_view type;  // the one request type, "uiql_query"
  std::size_t max_bytes;  // of the request's text
  std::size_t max_request_id_bytes;
  std::string_view binary_code;     // "uiql_expected_json"
  std::string_view too_large_code;  // "uiql_request_too_large"
  std::string_view invalid_code;    // "invalid_uiql_request"
};

template <class Request>
struct NextQueryRequest {
  // A request to serve.
  std::optional<Request> request;
  // Set: the session ends so (success, or the failure's code).
  std::optional<std::expected<void, std::string>> end;
};

// What one event is before any text is read: the code of a failure (a
// binary message, a text over the limit), the end (`ended` set: the channel
// closed), or neither (a ping or pong, or a text to read).
inline std::optional<std::string_view> query_event_end(const std::optional<net::WsEvent>& event,
                                                       const QueryRequestRules& rules,
                                                       bool& ended) {
  ended = false;
  if (!event) {
    ended = true;
    return std::nullopt;
  }
  switch (event->kind) {
    case net::WsEvent::Kind::Ping:
    case net::WsEvent::Kind::Pong:
      return std::nullopt;
    case net::WsEvent::Kind::Binary:
      return rules.binary_code;
    case net::WsEvent::Kind::Text:
      if (event->data.size() > rules.max_bytes) return rules.too_large_code;
      return std::nullopt;
    default:
      ended = true;
      return std::nullopt;
  }
}

template <class Request, class Read>
NextQueryRequest<Request> next_query_request(const std::optional<net::WsEvent>& event,
                                             const QueryRequestRules& rules,
                                             std::string_view attempt_id, Read&& read) {
  NextQueryRequest<Request> next;
  bool ended = false;
  std::optional<std::string_view> failure = query_event_end(event, rules, ended);
  if (!failure && !ended && event->kind == net::WsEvent::Kind::Text) {
    auto request = read(std::string_view(event->data));
    if (request && request->type == rules.type && request->protocol_version == 1 &&
        request->communication_attempt_id == attempt_id && !request->request_id.empty() &&
        request->request_id.size() <= rules.max_request_id_bytes) {
      next.request.emplace(std::move(*request));
    } else {
      failure = rules.invalid_code;
    }
  }
  if (failure) {
    next.end = std::unexpected(std::string(*failure));
  } else if (ended) {
    next.end.emplace();
  }
  return next;
}

}  // namespace pelm_agent::session
