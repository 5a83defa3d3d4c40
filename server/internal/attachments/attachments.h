// Files a user attaches to a thread: which are accepted and of what kind
// (detect), storing them under <folder>/<thread id>/<attachment id> with
// their records (service), resolving the ids of a run request (validate) and
// handing them to a run or naming them in its prompt (role).
// The service holds no mutable state; calls may run in parallel on the
// blocking pool. Exclusive file creation keeps two uploads that drew the
// same id from overwriting each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "server/internal/attachments/errors.h"
#include "server/internal/store/errors.h"
#include "common/json/json.h"
#include "common/context/context.h"

namespace morvalix::attachments {

using morvalix::Context;


// The thread store's errors, from the shared store records.
using store::ErrAttachmentNotFound;
using store::ErrAttachmentSent;
using store::ErrThreadNotFound;

inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindPDF = "pdf";

inline constexpr std::int64_t kImageLimit = 10 << 20;
inline constexpr std::int64_t kTextLimit = 1 << 20;
inline constexpr std::int64_t kPDFLimit = 20 << 20;
// The most ids one run request may name (counted before duplicates go).
inline constexpr std::size_t kMaxLoad = 10;

// Inclusive byte limit of a kind; 0 for an unknown kind.
std::int64_t limit(std::string_view kind);

// The stored record of one attachment.
struct Attachment {
  std::string id;
  std::string name;
  std::string mime;
  std::int64_t size = 0;
  std::string kind;
  std::string thread_id;
  std::string path;  // absolute path of the stored file
  bool sent = false;
  bool operator==(const Attachment&) const = default;
};

// The answer of an upload; JSON {id, name, mime, size, kind}.
struct AttachmentRef {
  std::string id;
  std::string name;
  std::string mime;
  std::int64_t size = 0;
  std::string kind;
  bool operator==(const AttachmentRef&) const = default;
};

// One file of a run start; JSON {path, name, mime, kind}.
struct RunAttachment {
  std::string path;
  std::string name;
  std::string mime;
  std::string kind;
  bool operator==(const RunAttachment&) const = default;
};

inline constexpr std::string_view kDeliveryAttached = "attached";
inline constexpr std::string_view kDeliveryListed = "listed_as_path";

// How one file reached a run; JSON {id, name, mime, size, kind, delivery, path}.
struct Delivery {
  std::string id;
  std::string name;
  std::string mime;
  std::int64_t size = 0;
  std::string kind;
  std::string delivery;
  std::string path;
  bool operator==(const Delivery&) const = default;
};

void write_json(json::Writer& w, const AttachmentRef& r);
void write_json(json::Writer& w, const RunAttachment& r);
void write_json(json::Writer& w, const Delivery& d);

struct Upload {
  std::string thread_id;
  std::string name;
  std::string mime;  // declared media type; may be empty
  std::string data;
};

struct Detected {
  std::string kind;
  std::string mime;
  bool operator==(const Detected&) const = default;
};

// Kind and media type of the bytes: PNG, JPEG, GIF, WebP and PDF by their
// signatures (a declared type must agree or be application/octet-stream),
// otherwise clean UTF-8 text without zero bytes. Then the kind's size limit.
Result<Detected> Detect(std::string_view data, std::string_view declared);

// The thread store operations the service uses; the composition root adapts
// the real store. Errors are the store's sentinels above.
class Store {
 public:
  virtual ~Store() = default;
  // Succeeds when the thread exists and its project is not removed, else ErrThreadNotFound.
  virtual Result<void> Target(const Context& ctx, const std::string& thread_id) = 0;
  // ErrThreadNotFound when the thread vanished.
  virtual Result<void> PutAttachment(const Context& ctx, const attachments::Attachment& a) = 0;
  // ErrAttachmentNotFound for an unknown id or one of a removed project.
  virtual Result<attachments::Attachment> Attachment(const Context& ctx, const std::string& id) = 0;
  // Deletes an unsent attachment no plan uses (else ErrAttachmentSent) and returns its record.
  virtual Result<attachments::Attachment> DeleteAttachment(const Context& ctx, const std::string& id) = 0;
};

// The thread store's bulk read used by Load.
class Reader {
 public:
  virtual ~Reader() = default;
  // Records of those ids whose project is not removed, by creation time then id.
  virtual Result<std::vector<attachments::Attachment>> Attachments(const Context& ctx, const std::vector<std::string>& ids) = 0;
};

class Service {
 public:
  // `folder` is the attachments folder (absolute); `new_id` makes record ids.
  Service(std::filesystem::path folder, Store& store, std::function<std::string()> new_id);

  Result<AttachmentRef> Upload(const Context& ctx, const attachments::Upload& req);
  Result<attachments::Attachment> Get(const Context& ctx, const std::string& id);
  Result<void> Delete(const Context& ctx, const std::string& id);

 private:
  std::filesystem::path folder_;
  Store& store_;
  std::function<std::string()> new_id_;
};

// The records of a run request's ids, all of `thread_id`, checked against
// their limits. More than kMaxLoad ids, unknown ids or another thread's give
// ErrInvalid; a stored size of 0 or above the kind's limit gives ErrTooLarge.
Result<std::vector<Attachment>> Load(const Context& ctx, Reader& reader, const std::string& thread_id,
                                     const std::vector<std::string>& ids);

// Hands each record to the run: kinds the provider accepts are appended to
// `attachments`; any other file is named, with its path, in a line appended
// to `text`. One delivery per record, in order.
std::vector<Delivery> Apply(const std::vector<Attachment>& records, const std::vector<std::string>& accepted_kinds,
                            std::string& text, std::vector<RunAttachment>& attachments);

}  // namespace morvalix::attachments
