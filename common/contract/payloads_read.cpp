// The readers of the run's start, its work, plan and capacity records and
// the records they nest; the stream's event readers are in
// payloads_read_events.cpp, the writers in payloads.cpp.
#include "common/contract/payloads.h"

#include "common/contract/payload_shapes.h"

namespace morvalix::contract {

namespace {

// A nested record that reaches us already parsed (a member of a stored row):
// read from its text by the same description, errors under the record's
// name. nlohmann writes integral floats with their fraction, so a value
// reads as the type it was parsed as.
template <class R>
Result<R> read_parsed(const json::Ordered& v) {
  auto r = shape::read_whole<R>(v.dump(-1, ' ', false, json::Ordered::error_handler_t::replace));
  if (!r) return fail(r.error().wrap(shape::Shape<R>::name).also(jsonread::ErrRecord));
  return r;
}

}  // namespace

Result<AttachmentRef> read_attachment_ref(const json::Ordered& v) { return read_parsed<AttachmentRef>(v); }

std::string encode_attachment_refs(const std::vector<AttachmentRef>& list) {
  json::Writer w;
  w.begin_array();
  for (const auto& a : list) write(w, a);
  w.end_array();
  return w.take();
}

Result<std::vector<AttachmentRef>> decode_attachment_refs(std::string_view text) {
  auto list = jsonread::parse(text);
  if (!list) return fail(list.error());
  std::vector<AttachmentRef> out;
  if (list->is_null()) return out;
  if (!list->is_array()) return fail(Error("attachments are not a list"));
  for (const auto& v : *list) {
    auto a = read_attachment_ref(v);
    if (!a) return fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<RunAccepted> read_run_accepted(std::string_view payload) {
  return shape::read_text<RunAccepted>(payload, "run.accepted");
}
Result<WorkClosing> read_work_closing(std::string_view payload) {
  return shape::read_text<WorkClosing>(payload, "work.closing");
}

Result<PlanUpdated> read_plan_updated(std::string_view payload) {
  return shape::read_text<PlanUpdated>(payload, "plan.updated");
}

Result<CapacityUpdated> read_capacity_updated(std::string_view payload) {
  return shape::read_text<CapacityUpdated>(payload, "capacity.updated");
}

Result<MemoryManifest> read_memory_manifest(const json::Ordered& v) { return read_parsed<MemoryManifest>(v); }

}  // namespace morvalix::contract
