/*
 * Picks the encoding by the alternative the record holds; frames encoded elsewhere pass through
 * unchanged after a check of their ends.
 */
#include "apps/runner/src/transport/outbound.h"

#include "common/contract/frames.h"

namespace morvalix::runner::transport {

Result<std::string> encode(const Outbound& record) {
  if (auto* e = std::get_if<contract::Envelope>(&record)) return contract::encode_event_frame(*e);
  if (auto* a = std::get_if<CmdAck>(&record)) return contract::encode_cmd_ack(a->cid, a->status);
  const auto& f = std::get<EncodedFrame>(record);
  // Empty is tested first because front and back need a character.
  if (f.text.empty() || f.text.front() != '{' || f.text.back() != '}') {
    return fail("outbound serialization failed: frame is not a JSON object");
  }
  return f.text;
}

}  // namespace morvalix::runner::transport
