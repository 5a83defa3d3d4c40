/*
 * Reads and edits xlsx workbooks held entirely in memory: Preview returns the first rows of the
 * sheets as text, and Append adds one row of values to a named sheet. Both load the file's bytes
 * into an Archive and let open_workbook find the sheet parts and shared strings before they walk a
 * sheet's rows. A change edits the parsed XML trees, stages them in the Archive with put, and
 * turns the whole archive into new bytes with commit. The file on disk is replaced only after
 * that, so an earlier error leaves it as it was.
 */
#include "server/internal/staff/sheet/sheet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/fs/fs.h"
#include "common/text/text.h"
#include "server/internal/staff/sheet/workbook_file.h"

namespace morvalix::staff::sheet {

namespace {

constexpr std::string_view kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr std::string_view kWorksheetContent = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNamespace = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::size_t kReadPiece = 64 << 10;
// Parts that are written back keep their comments, declarations and
// whitespace-only texts (a cell of one blank is such a text).
constexpr unsigned kFullParse = pugi::parse_full | pugi::parse_ws_pcdata;

Error damaged(std::string_view what) {
  return Error(ErrDamaged).with_message("sheet_unreadable: " + std::string(what));
}

Error too_large(std::string_view what) {
  return Error(ErrTooLarge).with_message("sheet_too_large: " + std::string(what));
}

// Elements are matched by local name because a writer may bind the spreadsheet namespace to a
// prefix: "x:row" and "row" both give "row".
std::string_view local(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The colon stays in the result, so "x:sheetData" gives "x:" and a new element's name is simply
// prefix + name. Without a prefix the result is empty and the same concatenation still works.
std::string_view prefix_of(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon + 1);
}

// Gives a null node when nothing matches. pugixml lets a null node be queried further, so callers
// can chain lookups and see an empty list or empty text instead of checking each step.
pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_element && local(c.name()) == name) return c;
  }
  return {};
}

// The attribute whose local name is `name` and that carries a prefix (r:id).
pugi::xml_attribute prefixed_attribute(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_attribute a : n.attributes()) {
    const std::string_view full = a.name();
    if (full.find(':') != std::string_view::npos && local(full) == name) return a;
  }
  return {};
}

// The namespace a prefix ("" for the default) is bound to at the node.
std::string namespace_of(pugi::xml_node n, const std::string& prefix) {
  // Walks from the node to the root, so the nearest binding wins, as XML scoping demands. An empty
  // result means the prefix is unbound here, and add_sheet then has to declare it or use a
  // default.
  const std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  for (; n; n = n.parent()) {
    if (n.type() != pugi::node_element) continue;
    if (pugi::xml_attribute a = n.attribute(attr.c_str())) return a.value();
  }
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which the bytes
  // of UTF-8 names can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- the archive ----

// A zip archive over bytes in memory; changes are collected and written
// back into the same memory on commit.
class Archive {
 public:
  ~Archive() {
    if (z_ != nullptr) zip_discard(z_);
    if (src_ != nullptr) zip_source_free(src_);
  }

  // Works on a private copy of the bytes, so the caller's string need not outlive the archive.
  // Once open has succeeded the source has two references: one belongs to z_ and goes with
  // zip_close or zip_discard, the other belongs to src_ and is released by the destructor.
  Result<void> open(const std::string& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    src_ = zip_source_buffer_create(owned_copy(bytes), bytes.size(), 1, &err);
    if (src_ == nullptr) return fail(library_error("open workbook", &err));
    // Kept past zip_close, which writes the changed archive into it.
    zip_source_keep(src_);
    z_ = zip_open_from_source(src_, 0, &err);
    if (z_ == nullptr) {
      // The archive never took its reference.
      zip_source_free(src_);
      return fail(damaged(std::string("not a workbook archive: ") + zip_error_strerror(&err)));
    }
    return {};
  }

  bool has(const std::string& name) const { return zip_name_locate(z_, name.c_str(), 0) >= 0; }

  // The part unpacked, within what the budget has left.
  Result<std::string> read(const std::string& name) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(z_, name.c_str(), 0, &st) != 0) return fail(damaged("missing part " + name));
    // A stated size that is already over a limit is refused before anything is unpacked. The
    // subtraction cannot wrap, because used_ never grows past kMaxTotal: the loop below checks the
    // sum before each piece, including the last, empty one.
    if ((st.valid & ZIP_STAT_SIZE) != 0) {
      if (st.size > kMaxPart) return fail(too_large(name + " unpacks to more than 64 MiB"));
      if (st.size > kMaxTotal - used_) return fail(too_large("the workbook unpacks to more than 200 MiB"));
    }
    zip_file_t* f = zip_fopen(z_, name.c_str(), 0);
    if (f == nullptr) return fail(damaged(name + ": " + zip_strerror(z_)));
    // Closes the entry on every return below, including the error returns inside the loop.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(f, zip_fclose);
    // The sizes an archive states may lie: the unpacked bytes are counted too.
    std::string out;
    for (;;) {
      const std::size_t at = out.size();
      if (at > kMaxPart) return fail(too_large(name + " unpacks to more than 64 MiB"));
      if (used_ + at > kMaxTotal) return fail(too_large("the workbook unpacks to more than 200 MiB"));
      // Grows the string by one piece, lets libzip write straight into it, then trims it to what
      // arrived. The final read of 0 bytes trims the piece away again, so the string ends exactly
      // at the data.
      out.resize(at + kReadPiece);
      const zip_int64_t n = zip_fread(f, out.data() + at, kReadPiece);
      if (n < 0) return fail(damaged(name + ": " + zip_file_strerror(f)));
      out.resize(at + static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    // Only complete reads are charged, and the charge is never given back. Reading the same part
    // twice therefore counts twice against the total for this archive.
    used_ += out.size();
    return out;
  }

  // Stages a part, replacing one of the same name or adding it. Nothing is packed until commit.
  // libzip takes over the source only when the call succeeds, so the failure path has to free it
  // here.
  Result<void> put(const std::string& name, const std::string& data) {
    zip_source_t* s = zip_source_buffer(z_, owned_copy(data), data.size(), 1);
    if (s == nullptr) return fail(Error("workbook part " + name + ": " + zip_strerror(z_)));
    const zip_int64_t at = zip_name_locate(z_, name.c_str(), 0);
    const bool ok = at >= 0 ? zip_file_replace(z_, static_cast<zip_uint64_t>(at), s, ZIP_FL_ENC_UTF_8) == 0
                            : zip_file_add(z_, name.c_str(), s, ZIP_FL_ENC_UTF_8) >= 0;
    if (!ok) {
      zip_source_free(s);
      return fail(Error("workbook part " + name + ": " + zip_strerror(z_)));
    }
    return {};
  }

  // The archive with the changes, as bytes.
  Result<std::string> commit() {
    // zip_close frees the archive handle on success, so z_ is cleared to keep the destructor from
    // discarding it again. On failure the handle stays valid and the destructor discards it
    // together with the staged changes.
    if (zip_close(z_) != 0) return fail(Error(std::string("write workbook: ") + zip_strerror(z_)));
    z_ = nullptr;
    zip_stat_t st;
    zip_stat_init(&st);
    // The buffer source now holds the rewritten archive, so its size is asked for anew; the size
    // of the bytes given to open no longer applies.
    if (zip_source_stat(src_, &st) != 0 || zip_source_open(src_) != 0) {
      return fail(Error(std::string("write workbook: ") + zip_error_strerror(zip_source_error(src_))));
    }
    std::string out(static_cast<std::size_t>(st.size), '\0');
    const zip_int64_t n = zip_source_read(src_, out.data(), out.size());
    zip_source_close(src_);
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) return fail(Error("write workbook: short read"));
    return out;
  }

 private:
  static Error library_error(std::string_view what, zip_error_t* err) {
    Error e(std::string(what) + ": " + zip_error_strerror(err));
    zip_error_fini(err);
    return e;
  }

  // The buffer sources own their data and free it with free(): libzip
  // releases an archive's old bytes itself once it wrote the new ones.
  static void* owned_copy(const std::string& s) {
    // At least one byte is requested because malloc(0) may return null, which would make an empty
    // part look like a failed allocation.
    void* p = std::malloc(std::max<std::size_t>(s.size(), 1));
    if (p != nullptr) std::memcpy(p, s.data(), s.size());
    return p;
  }

  zip_source_t* src_ = nullptr;
  zip_t* z_ = nullptr;
  // Unpacked bytes of all parts read so far, measured against kMaxTotal.
  std::size_t used_ = 0;
};

Result<std::string> read_file_bytes(int fd) {
  // Asks for one byte more than is allowed, which tells a file of exactly the limit from a larger
  // one without reading the rest of it.
  auto data = fs::read_up_to(fd, kMaxTotal + 1);
  if (!data) return fail(data.error().wrap("read workbook"));
  if (data->size() > kMaxTotal) return fail(too_large("the workbook file is larger than 200 MiB"));
  return data;
}

Result<pugi::xml_document> parse(const std::string& name, const std::string& data, unsigned flags) {
  pugi::xml_document doc;
  // load_buffer copies the data, so the caller's string may go away while the tree lives on.
  // pugixml also reports a document without a root element as an error, so document_element() is
  // valid for whatever this returns.
  const auto r = doc.load_buffer(data.data(), data.size(), flags, pugi::encoding_utf8);
  if (!r) return fail(damaged(name + ": " + r.description()));
  return doc;
}

std::string serialize(const pugi::xml_document& doc) {
  struct Out : pugi::xml_writer {
    std::string s;
    void write(const void* data, std::size_t size) override { s.append(static_cast<const char*>(data), size); }
  } out;
  // Raw format adds no indentation or line breaks, which would otherwise become extra whitespace
  // in the part. pugixml writes a declaration by itself if the tree has none, as with a
  // relationships tree built from nothing.
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  // The explicit move is needed: a member of a local object is not moved implicitly on return.
  return std::move(out.s);
}

// A relationship target resolved against the folder of the part naming it.
std::string resolve(std::string_view base_dir, std::string_view target) {
  // A leading slash means the target counts from the archive's root. Entry names in the zip have
  // no leading slash, so it is dropped.
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::string dir(base_dir);
  while (target.starts_with("../")) {
    target.remove_prefix(3);
    // Searches from before the trailing slash to find the parent folder. With "xl/worksheets/" the
    // search starts at index 12 and finds the slash at 2, leaving "xl/"; from "xl/" nothing is
    // found and the folder becomes the root. Further "../" steps stay at the root.
    const auto slash = dir.rfind('/', dir.size() >= 2 ? dir.size() - 2 : 0);
    dir = slash == std::string::npos ? "" : dir.substr(0, slash + 1);
  }
  return dir + std::string(target);
}

std::string folder_of(const std::string& part) {
  const auto slash = part.rfind('/');
  return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

// The relationships of a part lie in a _rels folder beside it: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels".
std::string rels_of(const std::string& part) {
  const auto slash = part.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  return dir + "_rels/" + (slash == std::string::npos ? part : part.substr(slash + 1)) + ".rels";
}

// ---- the workbook's structure ----

struct SheetRef {
  std::string name;
  // Path of the part inside the archive, without a leading slash. For entries in Workbook::sheets
  // it is non-empty and was found in the archive.
  std::string part;
};

// doc and rels are kept as whole trees, not just the data drawn from them, because add_sheet edits
// both and writes them back. The part name is the conventional default and is overridden when the
// package relationships name another.
struct Workbook {
  std::string part = "xl/workbook.xml";
  pugi::xml_document doc;
  pugi::xml_document rels;
  std::vector<SheetRef> sheets;
  std::vector<std::string> shared;  // the shared strings' texts
};

// The text of a string item (<si> or <is>): its runs, without phonetic hints.
void item_text(pugi::xml_node n, std::string& out) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = local(c.name());
    if (name == "t") {
      out += c.text().get();
    } else if (name == "r") {
      // Rich text splits a string into runs, each with its own <t>, so the recursion joins them in
      // order. Phonetic elements match neither name and are passed over.
      item_text(c, out);
    }
  }
}

Result<void> load_shared(Archive& a, const std::string& part, std::vector<std::string>& out) {
  auto data = a.read(part);
  if (!data) return fail(data.error());
  auto doc = parse(part, *data, pugi::parse_default | pugi::parse_ws_pcdata);
  if (!doc) return fail(doc.error());
  for (pugi::xml_node si : doc->document_element().children()) {
    if (si.type() != pugi::node_element || local(si.name()) != "si") continue;
    std::string text;
    item_text(si, text);
    // An entry is pushed even when its text is empty, since cells refer to shared strings by
    // position and a skipped one would shift all later ones.
    out.push_back(std::move(text));
  }
  return {};
}

Result<Workbook> open_workbook(Archive& a) {
  Workbook wb;
  if (a.has("_rels/.rels")) {
    auto data = a.read("_rels/.rels");
    if (!data) return fail(data.error());
    auto root = parse("_rels/.rels", *data, pugi::parse_default);
    if (!root) return fail(root.error());
    for (pugi::xml_node r : root->document_element().children()) {
      // Only the end of the type is compared, because the transitional and the strict form of the
      // format use different base URIs with the same last segment.
      if (std::string_view(r.attribute("Type").value()).ends_with("/officeDocument")) {
        wb.part = resolve("", r.attribute("Target").value());
        break;
      }
    }
  }
  auto data = a.read(wb.part);
  if (!data) return fail(data.error());
  auto doc = parse(wb.part, *data, kFullParse);
  if (!doc) return fail(doc.error());
  wb.doc = std::move(*doc);
  const std::string rels = rels_of(wb.part);
  // A workbook without relationships is not an error here. wb.rels then stays an empty document,
  // and add_sheet creates the root element when it needs one.
  if (a.has(rels)) {
    auto rdata = a.read(rels);
    if (!rdata) return fail(rdata.error());
    auto rdoc = parse(rels, *rdata, kFullParse);
    if (!rdoc) return fail(rdoc.error());
    wb.rels = std::move(*rdoc);
  }
  const std::string dir = folder_of(wb.part);
  std::string shared_part;
  for (pugi::xml_node r : wb.rels.document_element().children()) {
    if (std::string_view(r.attribute("Type").value()).ends_with("/sharedStrings")) {
      shared_part = resolve(dir, r.attribute("Target").value());
    }
  }
  for (pugi::xml_node s : child(wb.doc.document_element(), "sheets").children()) {
    if (s.type() != pugi::node_element || local(s.name()) != "sheet") continue;
    // The r:id of a sheet is looked up among the workbook's relationships, whose target is
    // relative to the workbook's folder: "worksheets/sheet1.xml" under "xl/" becomes
    // "xl/worksheets/sheet1.xml".
    const std::string id = prefixed_attribute(s, "id").value();
    SheetRef ref{.name = s.attribute("name").value()};
    for (pugi::xml_node r : wb.rels.document_element().children()) {
      if (id == r.attribute("Id").value()) ref.part = resolve(dir, r.attribute("Target").value());
    }
    // A chart sheet or a dangling reference has no rows to show.
    if (ref.part.empty() || !a.has(ref.part)) continue;
    wb.sheets.push_back(std::move(ref));
  }
  if (!shared_part.empty() && a.has(shared_part)) {
    if (auto r = load_shared(a, shared_part, wb.shared); !r) return fail(r.error());
  }
  return wb;
}

// ---- rows ----

// The 0-based column of a cell reference ("C7" → 2), if it has one.
std::optional<std::size_t> column_of(std::string_view ref) {
  std::size_t col = 0, letters = 0;
  for (char c : ref) {
    if (c >= 'A' && c <= 'Z') {
      // Bijective base 26, where A is 1 and Z is 26: "AB12" goes 1, then 1 * 26 + 2 = 28, and
      // returns 27. The first character that is no letter ends the loop.
      col = col * 26 + static_cast<std::size_t>(c - 'A' + 1);
    } else if (c >= 'a' && c <= 'z') {
      col = col * 26 + static_cast<std::size_t>(c - 'a' + 1);
    } else {
      break;
    }
    // More than three letters is no column. This also bounds what row_texts allocates for a stated
    // reference: "ZZZ" is the 18278th column, the largest that gets through.
    if (++letters > 3) return std::nullopt;
  }
  if (letters == 0) return std::nullopt;
  return col - 1;
}

// The text as stored, with no number format applied, so a date cell shows its serial number. A
// formula cell gives the result saved in <v>, not the formula.
std::string cell_text(pugi::xml_node c, const std::vector<std::string>& shared) {
  const std::string_view type = c.attribute("t").value();
  if (type == "inlineStr") {
    std::string out;
    if (pugi::xml_node is = child(c, "is")) item_text(is, out);
    return out;
  }
  const std::string v = child(c, "v").text().get();
  if (type == "s") {
    const auto i = std::strtoull(v.c_str(), nullptr, 10);
    // An index past the table gives an empty text rather than an error, so one bad cell does not
    // make the whole sheet unreadable.
    return i < shared.size() ? shared[i] : "";
  }
  if (type == "b") return v == "1" ? "TRUE" : "FALSE";
  return v;
}

// The texts of a row's cells by column, gaps empty, trailing empties cut.
std::vector<std::string> row_texts(pugi::xml_node row, const std::vector<std::string>& shared) {
  std::vector<std::string> out;
  for (pugi::xml_node c : row.children()) {
    if (c.type() != pugi::node_element || local(c.name()) != "c") continue;
    // The reference is optional in the format; a cell without one takes the column after the
    // rightmost so far. Cells A1, C1 and one without a reference land in columns 0, 2 and 3, with
    // an empty text at 1. A repeated column keeps the later cell's text.
    const auto col = column_of(c.attribute("r").value()).value_or(out.size());
    if (col >= out.size()) out.resize(col + 1);
    out[col] = cell_text(c, shared);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  // With trailing empties gone, cells that exist only for their styling do not make a header row
  // differ from the column names it is compared with.
  return out;
}

template <class F>
void each_row(pugi::xml_node sheet_data, F&& f) {
  for (pugi::xml_node r : sheet_data.children()) {
    if (r.type() == pugi::node_element && local(r.name()) == "row") f(r);
  }
}

// ---- writing rows ----

std::string number_text(const json::Ordered& v) {
  // Integers are printed without passing through double, which would round large ones. The
  // unsigned branch covers values above the signed 64-bit range.
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
  return json::format_float(v.get<double>());
}

// A row element of texts or values, numbered `n` (1-based), under sheetData.
void add_row(pugi::xml_node sheet_data, std::string_view pfx, std::int64_t n, const std::vector<json::Ordered>& cells) {
  const std::string p(pfx);
  pugi::xml_node row = sheet_data.append_child((p + "row").c_str());
  row.append_attribute("r").set_value(std::to_string(n).c_str());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const json::Ordered& v = cells[i];
    // A null writes no cell, but the index still advances and each cell states its own reference,
    // so later values stay in their columns: text, null, 5 in row 4 gives A4 and C4.
    if (v.is_null()) continue;
    pugi::xml_node c = row.append_child((p + "c").c_str());
    c.append_attribute("r").set_value((column_name(i) + std::to_string(n)).c_str());
    if (v.is_string()) {
      // Strings are stored inside the cell, so the shared strings part never has to be changed or
      // created.
      c.append_attribute("t").set_value("inlineStr");
      pugi::xml_node t = c.append_child((p + "is").c_str()).append_child((p + "t").c_str());
      // Without this attribute a reader may trim leading and trailing blanks from the text.
      t.append_attribute("xml:space").set_value("preserve");
      t.text().set(v.get_ref<const std::string&>().c_str());
    } else if (v.is_boolean()) {
      c.append_attribute("t").set_value("b");
      c.append_child((p + "v").c_str()).text().set(v.get<bool>() ? "1" : "0");
    } else if (v.is_number()) {
      c.append_child((p + "v").c_str()).text().set(number_text(v).c_str());
    } else {
      // Objects and arrays are no cell values; the tool lets none through.
      c.append_attribute("t").set_value("inlineStr");
      c.append_child((p + "is").c_str()).append_child((p + "t").c_str()).text().set(v.dump().c_str());
    }
  }
}

std::vector<json::Ordered> as_values(const std::vector<std::string>& texts) {
  std::vector<json::Ordered> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// Keeps a stated dimension ("A1:C10") covering the rows written.
void widen_dimension(pugi::xml_node worksheet, std::int64_t last_row, std::size_t columns) {
  pugi::xml_node dim = child(worksheet, "dimension");
  if (!dim) return;
  const std::string ref = dim.attribute("ref").value();
  const auto colon = ref.find(':');
  const std::string start = colon == std::string::npos ? ref : ref.substr(0, colon);
  const std::string end = colon == std::string::npos ? ref : ref.substr(colon + 1);
  // Columns only ever widen, while the row is set to the one just written: "A1:F10" with 3 columns
  // and last row 11 becomes "A1:F11". A one-cell "A1" serves as both start and end, so 3 columns
  // and last row 2 give "A1:C2".
  const std::size_t end_col = std::max(column_of(end).value_or(0) + 1, columns);
  const std::string widened =
      (start.empty() ? std::string("A1") : start) + ":" + column_name(end_col - 1) + std::to_string(last_row);
  dim.attribute("ref").set_value(widened.c_str());
}

// The rows of a sheet that has none yet: the columns, then the values.
void first_rows(pugi::xml_node sheet_data, std::string_view pfx, const std::vector<std::string>& columns,
                const std::vector<json::Ordered>& values) {
  add_row(sheet_data, pfx, 1, as_values(columns));
  add_row(sheet_data, pfx, 2, values);
}

// Adds the values below the existing rows, provided the first row's texts equal the given columns
// in content and order. A sheet without any rows gets the columns as its header first.
Result<void> append_to_sheet(Archive& a, const Workbook& wb, const SheetRef& ref, const std::vector<std::string>& columns,
                             const std::vector<json::Ordered>& values) {
  auto data = a.read(ref.part);
  if (!data) return fail(data.error());
  auto doc = parse(ref.part, *data, kFullParse);
  if (!doc) return fail(doc.error());
  pugi::xml_node ws = doc->document_element();
  pugi::xml_node sd = child(ws, "sheetData");
  if (!sd) return fail(damaged(ref.part + ": no sheetData"));
  // A view into the tree's own memory, valid as long as doc lives and the element is not renamed.
  const std::string_view pfx = prefix_of(sd.name());
  std::optional<std::vector<std::string>> first;
  std::int64_t last = 0;
  each_row(sd, [&](pugi::xml_node r) {
    if (!first) first = row_texts(r, wb.shared);
    const std::int64_t n = r.attribute("r").as_llong(0);
    // The row number is optional too; a row without one follows the highest so far. Rows numbered
    // 1, 2, none, 10 give 1, 2, 3, 10, and the new row becomes 11.
    last = n > 0 ? std::max(last, n) : last + 1;
  });
  if (first) {
    if (*first != columns) {
      return fail(Error(ErrColumnsDiffer)
                      .with_message(fmt::format("sheet_columns_differ: {} has columns {}; send the same columns in the "
                                                "same order",
                                                ref.name, quote_list(*first))));
    }
    add_row(sd, pfx, last + 1, values);
    widen_dimension(ws, last + 1, columns.size());
  } else {
    first_rows(sd, pfx, columns, values);
    widen_dimension(ws, 2, columns.size());
  }
  return a.put(ref.part, serialize(*doc));
}

// Adds a worksheet part holding the two first rows, and names it in the
// workbook, its relationships and the content types.
Result<void> add_sheet(Archive& a, Workbook& wb, const std::string& name, const std::vector<std::string>& columns,
                       const std::vector<json::Ordered>& values) {
  const std::string dir = folder_of(wb.part);
  std::string part;
  for (int i = 1;; ++i) {
    part = dir + "worksheets/sheet" + std::to_string(i) + ".xml";
    // The first free file name is taken; it need not match the sheet's position, its sheetId or
    // its relationship id.
    if (!a.has(part)) break;
  }
  pugi::xml_node rels_root = wb.rels.document_element();
  if (!rels_root) {
    rels_root = wb.rels.append_child("Relationships");
    rels_root.append_attribute("xmlns").set_value("http://schemas.openxmlformats.org/package/2006/relationships");
  }
  std::string type(kWorksheetType);
  std::string rid;
  // Tries rId1, rId2 and so on until one is unused. The same pass picks up the type URI of
  // existing worksheet relationships, so the new one uses the same form of the format as the rest
  // of the workbook.
  for (int i = 1; rid.empty(); ++i) {
    const std::string candidate = "rId" + std::to_string(i);
    bool used = false;
    for (pugi::xml_node r : rels_root.children()) {
      if (candidate == r.attribute("Id").value()) used = true;
      if (std::string_view(r.attribute("Type").value()).ends_with("/worksheet")) type = r.attribute("Type").value();
    }
    if (!used) rid = candidate;
  }
  pugi::xml_node rel = rels_root.append_child("Relationship");
  rel.append_attribute("Id").set_value(rid.c_str());
  rel.append_attribute("Type").set_value(type.c_str());
  // Stored relative to the workbook's folder, which resolve later puts back in front:
  // "xl/worksheets/sheet4.xml" is written as "worksheets/sheet4.xml".
  rel.append_attribute("Target").set_value(part.substr(dir.size()).c_str());

  pugi::xml_node root = wb.doc.document_element();
  pugi::xml_node sheets = child(root, "sheets");
  if (!sheets) return fail(damaged(wb.part + ": no sheets"));
  std::string id_attr = "r:id";
  std::string rel_ns(kRelNamespace);
  long long sheet_id = 0;
  for (pugi::xml_node s : sheets.children()) {
    if (s.type() != pugi::node_element) continue;
    // The new id is one above the highest in use, so gaps are not filled: ids 1 and 5 lead to 6.
    sheet_id = std::max(sheet_id, s.attribute("sheetId").as_llong(0));
    if (auto attr = prefixed_attribute(s, "id")) {
      // Takes over the prefix and namespace the existing sheets use for their relationship id; "r"
      // and the usual URI serve when there are none to copy from.
      id_attr = attr.name();
      if (auto ns = namespace_of(s, id_attr.substr(0, id_attr.find(':'))); !ns.empty()) rel_ns = ns;
    }
  }
  const std::string rel_xmlns = "xmlns:" + id_attr.substr(0, id_attr.find(':'));
  const std::string pfx(prefix_of(sheets.name()));
  pugi::xml_node s = sheets.append_child((pfx + "sheet").c_str());
  s.append_attribute("name").set_value(name.c_str());
  s.append_attribute("sheetId").set_value(std::to_string(sheet_id + 1).c_str());
  // Some writers bind the prefix on each sheet element rather than the root.
  if (namespace_of(sheets, id_attr.substr(0, id_attr.find(':'))).empty()) {
    s.append_attribute(rel_xmlns.c_str()).set_value(rel_ns.c_str());
  }
  s.append_attribute(id_attr.c_str()).set_value(rid.c_str());

  pugi::xml_document sheet;
  pugi::xml_node decl = sheet.append_child(pugi::node_declaration);
  decl.append_attribute("version").set_value("1.0");
  decl.append_attribute("encoding").set_value("UTF-8");
  decl.append_attribute("standalone").set_value("yes");
  pugi::xml_node ws = sheet.append_child((pfx + "worksheet").c_str());
  const std::string main_xmlns = pfx.empty() ? "xmlns" : "xmlns:" + pfx.substr(0, pfx.size() - 1);
  // The new part uses the workbook's prefix and namespace for its elements. A prefix of "x:" loses
  // its colon for the lookup and yields an "xmlns:x" declaration.
  std::string main_ns = namespace_of(sheets, pfx.empty() ? "" : pfx.substr(0, pfx.size() - 1));
  if (main_ns.empty()) main_ns = kMainNamespace;
  ws.append_attribute(main_xmlns.c_str()).set_value(main_ns.c_str());
  ws.append_attribute(rel_xmlns.c_str()).set_value(rel_ns.c_str());
  ws.append_child((pfx + "dimension").c_str()).append_attribute("ref").set_value(("A1:" + column_name(columns.empty() ? 0 : columns.size() - 1) + "2").c_str());
  first_rows(ws.append_child((pfx + "sheetData").c_str()), pfx, columns, values);

  const std::string types_part = "[Content_Types].xml";
  auto types_data = a.read(types_part);
  if (!types_data) return fail(types_data.error());
  auto types = parse(types_part, *types_data, kFullParse);
  if (!types) return fail(types.error());
  pugi::xml_node o = types->document_element().append_child("Override");
  // Part names in the content types are absolute, hence the slash that archive entry names lack.
  o.append_attribute("PartName").set_value(("/" + part).c_str());
  o.append_attribute("ContentType").set_value(std::string(kWorksheetContent).c_str());

  // All four parts belong together: a sheet lacking its relationship or content type would leave a
  // workbook that spreadsheet programs may refuse. They are staged only after every read and check
  // above has succeeded.
  if (auto r = a.put(part, serialize(sheet)); !r) return r;
  if (auto r = a.put(rels_of(wb.part), serialize(wb.rels)); !r) return r;
  if (auto r = a.put(wb.part, serialize(wb.doc)); !r) return r;
  return a.put(types_part, serialize(*types));
}

}  // namespace

std::string column_name(std::size_t index) {
  std::string out;
  // The reverse of column_of, built from the last letter forwards. Index 27 starts with n = 28: 27
  // % 26 = 1 gives B, then n = 1 gives A, so "AB". Subtracting 1 before dividing is what makes
  // index 25 "Z" and 26 "AA".
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

std::string quote_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& item : items) quoted.push_back(text::quote(item));
  return "[" + text::join(quoted, " ") + "]";
}

void write_json(json::Writer& w, const Sheet& s) {
  w.begin_object().member("name", s.Name).key("rows").begin_array();
  for (const auto& row : s.Rows) {
    w.begin_array();
    for (const auto& cell : row) w.string(cell);
    w.end_array();
  }
  w.end_array().key("total").integer(s.Total).end_object();
}

// The limit applies to each sheet separately and counts the header row like any other.
Result<std::vector<Sheet>> Preview(int fd, int limit) {
  auto bytes = read_file_bytes(fd);
  if (!bytes) return fail(bytes.error());
  Archive a;
  if (auto r = a.open(*bytes); !r) return fail(r.error());
  auto wb = open_workbook(a);
  if (!wb) return fail(wb.error());
  std::vector<Sheet> out;
  for (const SheetRef& ref : wb->sheets) {
    auto data = a.read(ref.part);
    if (!data) return fail(data.error());
    auto doc = parse(ref.part, *data, pugi::parse_default | pugi::parse_ws_pcdata);
    if (!doc) return fail(doc.error());
    Sheet s{.Name = ref.name};
    each_row(child(doc->document_element(), "sheetData"), [&](pugi::xml_node r) {
      // Total goes on counting past the limit, so a caller can tell that rows were left out. It
      // counts row elements, not row numbers: rows 1 and 5 alone give 2.
      if (s.Total++ < limit) s.Rows.push_back(row_texts(r, wb->shared));
    });
    out.push_back(std::move(s));
  }
  return out;
}

// Creates the workbook when the file does not exist, otherwise adds the row to the sheet of that
// name, or adds the sheet if there is none.
Result<void> Append(const std::string& path, const std::string& sheet, const std::vector<std::string>& columns,
                    const std::vector<json::Ordered>& values) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  auto folder = open_folder(dir);
  if (!folder) return fail(folder.error());
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check
  // below then rejects it.
  auto fd = fs::open_beneath(folder->get(), file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) {
    if (fd.error().code() != ENOENT) return fail(fd.error().wrap("open workbook"));
    return write_new(folder->get(), file, sheet, columns, values);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(errno_error("stat workbook", errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("open workbook: " + file + " is not a regular file"));
  auto bytes = read_file_bytes(fd->get());
  if (!bytes) return fail(bytes.error());
  Archive a;
  if (auto r = a.open(*bytes); !r) return fail(r.error());
  auto wb = open_workbook(a);
  if (!wb) return fail(wb.error());
  // Sheet names are compared without regard to case, as spreadsheet programs do, so "Data" finds
  // "data" instead of adding a second sheet that would clash with it.
  const std::string wanted = lower(sheet);
  const auto found = std::ranges::find_if(wb->sheets, [&](const SheetRef& r) { return lower(r.name) == wanted; });
  auto changed = found != wb->sheets.end() ? append_to_sheet(a, *wb, *found, columns, values)
                                           : add_sheet(a, *wb, sheet, columns, values);
  if (!changed) return fail(changed.error());
  auto out = a.commit();
  if (!out) return fail(out.error());
  // The permission bits of the file that was read are handed on for the new one.
  return replace(folder->get(), file, st.st_mode & 0777, *out);
}

}  // namespace morvalix::staff::sheet
