// The CLP1 and FCP1 decoders on any bytes: every decoder runs on the input
// as a whole frame and as a bare payload. Whatever decodes is encoded again
// and must give back exactly the bytes it came from; a relative path that
// passes the manifest rule must not be able to leave its directory.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pelm-core/src/clipboard/fileclip/fileclip.hpp"
#include "pelm-core/src/clipboard/protocol/protocol.hpp"
#include "pelm-core/src/clipboard/session/payload_valid.hpp"

namespace {

namespace clp = pelm_core::clipboard::protocol;
namespace fcp = pelm_core::clipboard::fileclip;
using pelm_core::clipboard::Bytes;
using Span = std::span<const std::uint8_t>;

bool same(const Bytes& a, Span b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

template <class R>
void expect_same(const R& encoded, Span original) {
  if constexpr (requires { encoded.has_value(); }) {
    PELM_FUZZ_CHECK(encoded.has_value());
    PELM_FUZZ_CHECK(same(*encoded, original));
  } else {
    PELM_FUZZ_CHECK(same(encoded, original));
  }
}

void clp1_payloads(Span p) {
  if (auto h = clp::decode_hello(p)) expect_same(clp::encode_hello(*h), p);
  if (auto s = clp::decode_status(p)) expect_same(clp::encode_status(*s), p);
  if (auto l = clp::decode_format_list(p)) expect_same(clp::encode_format_list(*l), p);
  if (auto q = clp::decode_data_request(p)) expect_same(clp::encode_data_request(*q), p);
  if (auto b = clp::decode_data_begin(p)) expect_same(clp::encode_data_begin(*b), p);
  if (auto c = clp::decode_data_chunk(p)) {
    PELM_FUZZ_CHECK(!c->data.empty() && c->data.size() + 24 == p.size());
    expect_same(clp::encode_data_chunk(c->format_id, c->chunk_index, c->offset, c->data), p);
  }
  if (auto e = clp::decode_data_end(p)) expect_same(clp::encode_data_end(*e), p);
  if (auto a = clp::decode_apply_result(p)) expect_same(clp::encode_apply_result(*a), p);
  if (auto c = clp::decode_cancel(p)) expect_same(clp::encode_cancel(*c), p);
  if (auto m = clp::decode_metadata_request(p)) expect_same(clp::encode_metadata_request(*m), p);
  if (auto e = clp::decode_error(p))
    expect_same(clp::encode_error(e->code, e->fatal, e->related_type, e->message), p);
  for (std::string_view mime : {clp::kMimeText, clp::kMimeHtml, clp::kMimeRtf, clp::kMimePng})
    (void)pelm_core::clipboard::session::payload_valid(mime, p);
}

void fcp1_payloads(Span p) {
  if (auto h = fcp::decode_hello(p)) expect_same(fcp::encode_hello(*h), p);
  if (auto s = fcp::decode_status(p))
    expect_same(fcp::encode_status(s->clipboard_state, s->direction_flags, s->reason), p);
  if (auto m = fcp::decode_offer_manifest(p)) {
    PELM_FUZZ_CHECK(fcp::validate_manifest(*m).has_value());
    expect_same(fcp::encode_offer_manifest(*m), p);
  }
  if (auto a = fcp::decode_offer_accept(p))
    expect_same(fcp::encode_offer_accept(a->offer_id, a->entry_ids), p);
  if (auto q = fcp::decode_range_request(p)) expect_same(fcp::encode_range_request(*q), p);
  if (auto b = fcp::decode_range_begin(p)) expect_same(fcp::encode_range_begin(*b), p);
  if (auto c = fcp::decode_range_chunk(p)) expect_same(fcp::encode_range_chunk(*c), p);
  if (auto e = fcp::decode_range_end(p)) expect_same(fcp::encode_range_end(*e), p);
  if (auto r = fcp::decode_file_result(p)) expect_same(fcp::encode_file_result(*r), p);
  if (auto c = fcp::decode_offer_complete(p)) expect_same(fcp::encode_offer_complete(*c), p);
  if (auto c = fcp::decode_cancel(p)) expect_same(fcp::encode_cancel(*c), p);
  if (auto o = fcp::decode_offer_request(p)) expect_same(fcp::encode_offer_request(*o), p);
  if (auto e = fcp::decode_error(p))
    expect_same(fcp::encode_error(e->message, e->code, e->related_type, e->fatal), p);
}

void path_rule(std::string_view path) {
  if (!fcp::validate_relative_path(path)) return;
  PELM_FUZZ_CHECK(!path.empty() && path.front() != '/' && path.back() != '/');
  PELM_FUZZ_CHECK(path.find('\0') == std::string_view::npos &&
                  path.find('\\') == std::string_view::npos);
  PELM_FUZZ_CHECK(path.find("//") == std::string_view::npos);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    PELM_FUZZ_CHECK(seg != "." && seg != "..");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Span input(data, size);
  if (auto f = clp::decode_frame(input)) {
    expect_same(clp::encode_frame(f->header, f->payload), input);
    clp1_payloads(f->payload);
  }
  if (auto f = fcp::decode_frame(input)) {
    expect_same(fcp::encode_frame(f->header, f->payload), input);
    fcp1_payloads(f->payload);
  }
  clp1_payloads(input);
  fcp1_payloads(input);
  path_rule(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
