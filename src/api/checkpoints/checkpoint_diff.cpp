/*
 * Compares two checkpoint generations and returns one page of the differences as an Arrow record
 * batch, either per record or per participant. diff_checkpoints resolves both endpoints, then
 * hands over to the record path or the summary path. The record path merges the sorted records of
 * both sides into a ChangedRows, which is stored in CheckpointDiffRuns under a key naming both
 * generations and the scope, so later pages skip the merge. Both paths then resolve the page
 * window, make the next token from row digests and fill columns in schema order.
 */
#include "api/checkpoints/checkpoint_diff.h"

#include <arrow/api.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/checkpoints/checkpoint_records.h"
#include "api/checkpoints/checkpoint_views.h"
#include "api/checkpoints/checkpoints.h"
#include "contract/hashing/fingerprint.h"
#include "runtime/side_thread.h"

namespace kw::api {

namespace {

// A null token means the caller gave no way to cancel, so the check passes.
Status check_cancelled(const CancellationToken* token) {
  if (token != nullptr && token->cancelled()) {
    return fail(KwError::api(ApiErrorCode::kCancelled, "operation was cancelled"));
  }
  return ok();
}

// The view borrows the digest's bytes, so the digest must outlive it.
std::string_view digest_view(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string_view uuid_view(const Uuid& uuid) {
  return {reinterpret_cast<const char*>(uuid.bytes().data()), uuid.bytes().size()};
}

// Ties a page token to what was compared: the UUID and manifest hash of each endpoint, from first.
// If either endpoint resolves to another generation between pages, the inputs to the binding
// differ.
Uuid page_binding(const DiffEndpoint& from, const DiffEndpoint& to) {
  return diff_page_binding_uuid(from.endpoint_uuid, from.generation.manifest_sha256,
                                to.endpoint_uuid, to.generation.manifest_sha256);
}

// Returns from the enclosing function, so it fits only where a Status or a Result is returned. The
// do/while makes it one statement, which lets it stand as an unbraced loop body in uuid_column.
#define KW_DIFF_ARROW(expr)                                                  \
  do {                                                                       \
    if (const arrow::Status kw_status_ = (expr); !kw_status_.ok()) {         \
      return fail(arrow_error_as_execution(kw_status_));                     \
    }                                                                        \
  } while (false)

// One changed record, both sides as kept (a side absent when added or removed). Trivially
// copyable, so that a family whose rows need an order of their own can sort them in runs.
struct DiffRow {
  // At least one of the two flags is set in every emitted row. The record of a side whose flag is
  // 0 carries no data and must not be used.
  KeptRecord from;
  KeptRecord to;
  uint8_t has_from = 0;
  uint8_t has_to = 0;

  const KeptRecord& either() const { return has_from ? from : to; }
  // The from side wins when both records have a UUID. If only the to side has one, the row still
  // gets it, so a record that gained a UUID is not listed without one.
  std::optional<Uuid> record_uuid() const {
    if (has_from && from.has_uuid) return Uuid(from.uuid);
    if (has_to && to.has_uuid) return Uuid(to.uuid);
    return std::nullopt;
  }
  // With both sides present the answer is "modified" without comparing fingerprints, because
  // merge_segment drops equal pairs before a row gets here. The views point at string literals and
  // so stay valid.
  std::string_view change_kind() const {
    if (!has_from) return "added";
    if (!has_to) return "removed";
    return "modified";
  }
};

// The diff's order within one (scope, family): UUID (absent first), identity, change kind.
struct DiffRowLess {
  bool operator()(const DiffRow& a, const DiffRow& b) const {
    const auto ua = a.record_uuid();
    const auto ub = b.record_uuid();
    // An empty optional compares less than any value, which puts rows without a UUID first.
    if (ua != ub) return ua < ub;
    if (a.either().identity != b.either().identity) {
      return a.either().identity < b.either().identity;
    }
    // Plain text order: "added", then "modified", then "removed".
    return a.change_kind() < b.change_kind();
  }
};

// The row alone does not say which scope and family it belongs to; the segment pointer supplies
// them. It is borrowed from kept records that must outlive the page row.
struct PageRow {
  const RecordSegment* segment = nullptr;
  DiffRow row;
};

// Hashes the values that fix a row's place in the diff, in sort order: scope, family, UUID,
// identity, change kind. A missing UUID is hashed as the default Uuid, so the tuple keeps five
// parts. Changing the parts or their order changes the digests that page tokens are made from.
Sha256Digest row_digest(const PageRow& page_row) {
  const Uuid nil;
  const auto uuid = page_row.row.record_uuid();
  const std::string_view parts[] = {page_row.segment->scope, page_row.segment->family,
                                    uuid_view(uuid ? *uuid : nil),
                                    digest_view(page_row.row.either().identity),
                                    page_row.row.change_kind()};
  return sort_tuple_digest(parts);
}

// The diff's rows of ranks [first, last), out of `total`.
class PageRowsInRange final {
 public:
  PageRowsInRange(uint64_t first, uint64_t total, std::vector<PageRow> rows)
      : first_(first), total_(total), rows_(std::move(rows)) {}
  // Counts the rows of the whole diff, not the rows held here.
  uint64_t total() const { return total_; }
  // Takes a rank in the whole diff. With first 199 and 101 rows kept, rank 250 is index 51, while
  // ranks 198 and 300 fail. The lower bound is tested first so that the subtraction cannot wrap.
  // The pointer is into this object and lasts no longer than it.
  Result<const PageRow*> at(uint64_t rank) const {
    if (rank < first_ || rank - first_ >= rows_.size()) {
      return fail(KwError::execution("checkpoint diff page row was not kept"));
    }
    return &rows_[static_cast<size_t>(rank - first_)];
  }

 private:
  uint64_t first_;
  uint64_t total_;
  std::vector<PageRow> rows_;
};

// Every changed row of one comparison in the diff's order, found by its first page and kept for
// the next ones, which then read only their own rows: one run size of rows in memory, the rest
// in one spill file read by rank. Holds the kept records its rows' segments belong to.
class ChangedRows final {
 public:
  ChangedRows(std::shared_ptr<const KeptRecords> from, std::shared_ptr<const KeptRecords> to,
              std::shared_ptr<SpillArea> spill)
      : from_(std::move(from)),
        to_(std::move(to)),
        spill_(std::move(spill)),
        resident_rows_(std::max<size_t>(1, sorted_run_bytes() / sizeof(DiffRow))) {}

  // Rows must arrive in the diff's order, since a row's rank is the number of rows added before
  // it. Segments are told apart by address, so the caller must pass the same object for all rows
  // of a segment, and one that from_ or to_ keeps alive.
  Status add(const RecordSegment& segment, const DiffRow& row) {
    if (segments_.empty() || segments_.back().second != &segment) {
      // Recorded before total_ grows, so the entry holds the segment's first rank. Three rows of A
      // followed by rows of B give (0, A) and (3, B).
      segments_.emplace_back(total_, &segment);
    }
    ++total_;
    // Memory fills first and does not shrink again, so the lowest ranks are resident and the file
    // holds the rest without gaps. range() relies on this split.
    if (resident_.size() < resident_rows_) {
      resident_.push_back(row);
      return ok();
    }
    // The file is created with the first row that does not fit, so a small diff makes none.
    if (file_ == nullptr) {
      KW_ASSIGN_OR_RETURN(const std::filesystem::path path, spill_->next_path());
      file_ = std::make_shared<SpillFile>(path, spill_);
      KW_TRY(writer_.open(path));
    }
    // Raw bytes of fixed size let range() compute a row's offset from its rank. This holds only
    // while DiffRow is trivially copyable.
    return writer_.append(&row, sizeof(DiffRow));
  }
  // Call once after the last add and before the first range, which opens the file by its path for
  // reading.
  Status finish() { return file_ != nullptr ? writer_.close() : ok(); }

  uint64_t total() const { return total_; }

  // Returns the rows of [first, last), cut off at the total. A first beyond the end gives no rows
  // but still reports the total. Each call uses its own reader and changes no member, so a stored
  // comparison can serve many pages.
  Result<PageRowsInRange> range(uint64_t first, uint64_t last) const {
    std::vector<PageRow> rows;
    const uint64_t end = std::min(last, total_);
    for (uint64_t i = first; i < end && i < resident_.size(); ++i) {
      rows.push_back(PageRow{segment_at(i), resident_[static_cast<size_t>(i)]});
    }
    // With 100 resident rows and a range of [98, 105), ranks 98 and 99 come from memory and
    // from_file is 100, so five rows are read at byte offset 0.
    const uint64_t from_file = std::max<uint64_t>(first, resident_.size());
    // Passing this test means more rows were added than fit in memory, so file_ is set.
    if (from_file < end) {
      std::vector<DiffRow> read(static_cast<size_t>(end - from_file));
      SpillReader reader;
      KW_TRY(reader.open(file_->path()));
      KW_TRY(reader.read_at((from_file - resident_.size()) * sizeof(DiffRow), read.data(),
                            read.size() * sizeof(DiffRow)));
      for (size_t k = 0; k < read.size(); ++k) {
        rows.push_back(PageRow{segment_at(from_file + k), read[k]});
      }
    }
    return PageRowsInRange(first, total_, std::move(rows));
  }

 private:
  // Needs rank below total_. Finds the first segment starting after the rank and steps back one.
  // With (0, A) and (3, B), rank 2 gives A and rank 3 gives B. The first entry starts at rank 0,
  // so there is an entry to step back to.
  const RecordSegment* segment_at(uint64_t rank) const {
    const auto after = std::upper_bound(
        segments_.begin(), segments_.end(), rank,
        [](uint64_t r, const std::pair<uint64_t, const RecordSegment*>& s) { return r < s.first; });
    return std::prev(after)->second;
  }
  // Held for ownership: the pointers in segments_ lead into these two collections, and this object
  // can outlive the call that built it.
  std::shared_ptr<const KeptRecords> from_;
  std::shared_ptr<const KeptRecords> to_;
  std::shared_ptr<SpillArea> spill_;
  size_t resident_rows_;
  uint64_t total_ = 0;
  std::vector<std::pair<uint64_t, const RecordSegment*>> segments_;  // (first rank, segment)
  std::vector<DiffRow> resident_;
  std::shared_ptr<SpillFile> file_;
  SpillWriter writer_;
};

// Both endpoints' records of one (scope, family) merged in their pairing order; each changed
// pair goes to `emit`.
template <typename Emit>
Status merge_segment(const RecordSegment* from, const RecordSegment* to,
                     const CancellationToken* token, Emit&& emit) {
  // Stands in for a side that lacks this segment, so one loop handles added, removed and shared
  // segments. Being static, it outlives the merges that refer to it.
  static const SortedRun<KeptRecord> none;
  // At least one pointer must be non-null. One order drives both runs, because the pairing works
  // only if both sides are sorted by the same comparison.
  const RecordOrder order = from != nullptr ? from->order : to->order;
  const KeptRecordLess less{order};
  RunMerge<KeptRecord, KeptRecordLess> f(from != nullptr ? from->records : none, less);
  RunMerge<KeptRecord, KeptRecordLess> t(to != nullptr ? to->records : none, less);
  // Moves each merge to its first record; current() may be read only after next() has returned
  // true.
  KW_ASSIGN_OR_RETURN(bool more_from, f.next());
  KW_ASSIGN_OR_RETURN(bool more_to, t.next());
  uint64_t seen = 0;
  while (more_from || more_to) {
    if (++seen % 4096 == 0) KW_TRY(check_cancelled(token));
    // The smaller head is taken, or both when neither is less. From keys 1, 3 against to keys 1, 2
    // gives the pair 1, then 2 as added, then 3 as removed. The short circuits avoid reading
    // current() on a finished side. At least one side is taken each round, so the loop moves on.
    const bool take_from = !more_to || (more_from && !less(t.current(), f.current()));
    const bool take_to = !more_from || (more_to && !less(f.current(), t.current()));
    DiffRow row;
    if (take_from) {
      row.from = f.current();
      row.has_from = 1;
    }
    if (take_to) {
      row.to = t.current();
      row.has_to = 1;
    }
    // A one-sided record is a change in itself; a pair is one only if its fingerprints differ.
    if (!(take_from && take_to) || row.from.fingerprint != row.to.fingerprint) KW_TRY(emit(row));
    // Only the sides used in this row advance. Keys repeated within a side therefore pair one to
    // one, and any surplus comes out as added or removed.
    if (take_from) {
      KW_ASSIGN_OR_RETURN(more_from, f.next());
    }
    if (take_to) {
      KW_ASSIGN_OR_RETURN(more_to, t.next());
    }
  }
  return ok();
}

// Every changed record of the two endpoints in the diff's order, segment by segment. Where the
// pairing order is already the diff's order the rows stream straight through; otherwise a
// segment's rows are sorted first, in runs like the records.
Status walk_record_diff(const KeptRecords& from, const KeptRecords& to,
                        const std::shared_ptr<SpillArea>& spill, const CancellationToken* token,
                        ChangedRows& out) {
  // Ties references, so comparing segments copies no strings.
  const auto key = [](const RecordSegment& s) { return std::tie(s.scope, s.family); };
  auto f = from.segments.begin();
  auto t = to.segments.begin();
  while (f != from.segments.end() || t != to.segments.end()) {
    KW_TRY(check_cancelled(token));
    // The same merge one level up: both segment lists must be sorted by (scope, family). Equal
    // keys satisfy both tests and are merged together; otherwise the smaller key goes alone and
    // all its records become added or removed.
    const bool take_from = t == to.segments.end() || (f != from.segments.end() && key(*f) <= key(*t));
    const bool take_to = f == from.segments.end() || (t != to.segments.end() && key(*t) <= key(*f));
    const RecordSegment* a = take_from ? &*f : nullptr;
    const RecordSegment* b = take_to ? &*t : nullptr;
    // When both segments exist they share scope and family, so either can name the rows. It must
    // refer into the kept records, as out stores its address.
    const RecordSegment& named = a != nullptr ? *a : *b;
    // Without any UUID, the first comparison in DiffRowLess ties for every row, so the pairing
    // order can stand. With UUIDs it may not: if records pair by identity, identity 1 with UUID 9
    // comes before identity 2 with UUID 3, yet the diff lists UUID 3 first.
    const bool ordered = named.order == RecordOrder::kUuid ||
                         !((a != nullptr && a->any_uuid) || (b != nullptr && b->any_uuid));
    if (ordered) {
      KW_TRY(merge_segment(a, b, token, [&](const DiffRow& row) { return out.add(named, row); }));
    } else {
      RunSorter<DiffRow, DiffRowLess> sorter(spill, sorted_run_bytes(), DiffRowLess{});
      KW_TRY(merge_segment(a, b, token, [&](const DiffRow& row) { return sorter.add(row); }));
      // Rows that tie under DiffRowLess are kept, since each is a change of its own and must count
      // in the total.
      KW_ASSIGN_OR_RETURN(const SortedRun<DiffRow> sorted,
                          sorter.finish(EqualEntries::kKeepAll, true, KwError::execution("")));
      RunMerge<DiffRow, DiffRowLess> cursor(sorted, DiffRowLess{});
      while (true) {
        KW_ASSIGN_OR_RETURN(const bool more, cursor.next());
        if (!more) break;
        KW_TRY(out.add(named, cursor.current()));
      }
    }
    if (take_from) ++f;
    if (take_to) ++t;
  }
  return ok();
}

// Repeats one endpoint's UUID for each row of the page. Zero rows give an empty array, which still
// matches the other columns of an empty page.
Result<std::shared_ptr<arrow::Array>> uuid_column(const Uuid& uuid, int64_t rows) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (int64_t i = 0; i < rows; ++i) KW_DIFF_ARROW(builder.Append(uuid.bytes().data()));
  std::shared_ptr<arrow::Array> out;
  KW_DIFF_ARROW(builder.Finish(&out));
  return out;
}

}  // namespace

// Gives the unnamed current generation a UUID derived from its content, so the same generation
// yields the same endpoint on every page request. The leading label and the order of the updates
// are part of the result; changing either changes the UUIDs.
Uuid current_endpoint_uuid(const Uuid& generation_uuid, const Sha256Digest& manifest_sha256) {
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright-current-checkpoint-endpoint/1"));
  hasher.update(generation_uuid.span());
  hasher.update(std::span<const uint8_t>(manifest_sha256));
  return uuid_v8_from_digest(hasher.finish());
}

Result<DiffEndpoint> resolve_diff_endpoint(const std::filesystem::path& project_root,
                                           const std::optional<std::string>& name, bool paging) {
  if (!name) {
    KW_ASSIGN_OR_RETURN(storage::GenerationHandle current,
                        storage::resolve_current_generation(project_root));
    // Computed before current is moved from on the next line.
    const Uuid uuid = current_endpoint_uuid(current.generation_uuid, current.manifest_sha256);
    return DiffEndpoint{uuid, std::nullopt, std::move(current)};
  }
  auto pinned = pin_checkpoint_generation(project_root, *name);
  if (!pinned) {
    // On a first request a missing checkpoint is reported as not found. With a page token the
    // caller has already begun paging, so the same error becomes a snapshot that is gone. Other
    // errors pass through unchanged.
    if (paging && pinned.error().is_project(ProjectErrorCode::kCheckpointNotFound)) {
      return fail(KwError::api(ApiErrorCode::kPageSnapshotGone,
                               "checkpoint diff endpoint no longer exists"));
    }
    return fail(pinned.error());
  }
  const Uuid uuid = pinned->record.checkpoint_uuid;
  return DiffEndpoint{uuid, std::move(pinned->record), std::move(pinned->generation)};
}

namespace {

using KeptPair =
    std::pair<std::shared_ptr<const KeptRecords>, std::shared_ptr<const KeptRecords>>;

// Both endpoints' records. Each endpoint's collection is mostly one thread's work (its tables
// read, its records sorted and spilled), so two different generations are collected at once;
// the same generation twice is collected once.
Result<KeptPair> kept_endpoints(CheckpointDiffRuns& runs, const DiffEndpoint& from,
                                const DiffEndpoint& to, CheckpointDiffScope scope,
                                const CancellationToken* token) {
  const auto& a = from.generation;
  const auto& b = to.generation;
  if (a.root == b.root && a.generation_uuid == b.generation_uuid &&
      a.manifest_sha256 == b.manifest_sha256) {
    // Called in turn and not at once, so the second call can find what the first collected.
    KW_ASSIGN_OR_RETURN(auto from_kept, runs.get(a, scope, token));
    KW_ASSIGN_OR_RETURN(auto to_kept, runs.get(b, scope, token));
    return KeptPair{std::move(from_kept), std::move(to_kept)};
  }
  // Written by the helper thread and read only after the lambda below has ended and joined it, so
  // neither variable needs a lock. CheckpointDiffRuns::get has to allow two calls at the same
  // time.
  std::optional<Result<std::shared_ptr<const KeptRecords>>> to_kept;
  std::exception_ptr thrown;  // raised again on this thread
  Result<std::shared_ptr<const KeptRecords>> from_kept = [&] {
    // Joined on every path, an exception here included.
    const runtime::SideThread helper = runtime::SideThread([&] {
      try {
        to_kept.emplace(runs.get(b, scope, token));
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    // The result is built before the helper is destroyed, so both collections run side by side and
    // the join follows. If this call throws, the join still happens and that exception is the one
    // the caller sees.
    return runs.get(a, scope, token);
  }();
  if (thrown) std::rethrow_exception(thrown);
  // The from endpoint's failure first, as when the endpoints are read in turn.
  if (!from_kept) return fail(std::move(from_kept).error());
  // The optional is filled here: the helper either stored a result or left an exception, which was
  // raised again above.
  if (!*to_kept) return fail(std::move(*to_kept).error());
  return KeptPair{std::move(*from_kept), std::move(**to_kept)};
}

}  // namespace

// Reuses or builds the full list of changed rows, reads the few rows this page needs, and then
// resolves the window and the next token against them.
Result<std::shared_ptr<arrow::RecordBatch>> diff_checkpoint_records(
    CheckpointDiffRuns& runs, const DiffEndpoint& from, const DiffEndpoint& to,
    CheckpointDiffScope scope, const Uuid& request_binding, const invocation::PageRequest& page) {
  const CancellationToken* token = page.cancellation;
  const Uuid binding = page_binding(from, to);
  // Used for the early limit check, when there are no rows to hash yet; it fails if it is called.
  const RowDigestAt unused = [](uint64_t) -> Result<Sha256Digest> {
    return fail(KwError::execution("checkpoint diff page row was not kept"));
  };
  if (page.limit == 0 || page.limit > invocation::kMaxPageLimit) {
    // Refused before any record is read.
    KW_TRY(resolve_diff_page_window(kCheckpointDiffRecordsOperation, request_binding, page,
                                    binding, 0, unused));
  }
  // A comparison is made once and its changed rows serve every page of it: both endpoints are
  // generations, which never change.
  std::string compared_key;
  // The NUL ends the variable-length path and the other parts have fixed sizes, so different
  // comparisons cannot run together into one key. The from side comes first, which keeps a diff
  // and its reverse apart.
  for (const auto* g : {&from.generation, &to.generation}) {
    compared_key += g->root.string();
    compared_key.push_back('\0');
    compared_key += uuid_view(g->generation_uuid);
    compared_key += digest_view(g->manifest_sha256);
  }
  compared_key.push_back(static_cast<char>(scope));
  // The cast is unchecked, so nothing but a ChangedRows may be stored under such a key.
  auto changed = std::static_pointer_cast<const ChangedRows>(runs.compared(compared_key));
  if (changed != nullptr) {
    // The walk, which checks for cancellation as it goes, is skipped here, so the token is checked
    // once.
    KW_TRY(check_cancelled(token));
  } else {
    KW_ASSIGN_OR_RETURN(const auto kept, kept_endpoints(runs, from, to, scope, token));
    auto found = std::make_shared<ChangedRows>(kept.first, kept.second, runs.spill_area());
    KW_TRY(walk_record_diff(*kept.first, *kept.second, runs.spill_area(), token, *found));
    // Finishing comes before storing, and any failure or cancellation returns earlier still, so a
    // partly built row list is not kept for later pages.
    KW_TRY(found->finish());
    changed = found;
    runs.keep_compared(std::move(compared_key), changed);
  }
  // The rows a page can ask for: the one before the window (the token's cursor) and the window.
  uint64_t start = 0;
  // Only the offset is used at this point, to choose which rows to load. A token that does not
  // decode leaves start at 0, and the page goes on to resolve_diff_page_window below.
  if (page.after) {
    if (const auto decoded = invocation::decode_page_token_v2(*page.after)) start = decoded->offset;
  }
  // With offset 200 and limit 100 this loads ranks 199 to 299, where 199 is the row the token's
  // cursor refers to. At offset 0 there is no earlier row.
  const uint64_t first = start > 0 ? start - 1 : 0;
  // Clamped so that a huge offset in a token cannot wrap the sum to a small number; range() then
  // cuts it to the total.
  const uint64_t last = start > UINT64_MAX - page.limit ? UINT64_MAX : start + page.limit;
  KW_ASSIGN_OR_RETURN(const PageRowsInRange rows, changed->range(first, last));
  const uint64_t total = rows.total();
  // Captures rows by reference. A rank outside the loaded range comes back as an error from at().
  const RowDigestAt digest_at = [&](uint64_t i) -> Result<Sha256Digest> {
    KW_ASSIGN_OR_RETURN(const PageRow* row, rows.at(i));
    return row_digest(*row);
  };
  KW_ASSIGN_OR_RETURN(const invocation::PageWindow window,
                      resolve_diff_page_window(kCheckpointDiffRecordsOperation, request_binding,
                                               page, binding, total, digest_at));
  KW_ASSIGN_OR_RETURN(const auto next,
                      next_page_token(kCheckpointDiffRecordsOperation, request_binding, binding,
                                      page.limit, window, total, digest_at));
  const int64_t count = static_cast<int64_t>(window.end - window.start);
  arrow::StringBuilder scopes, families, kinds;
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  arrow::FixedSizeBinaryBuilder identities(arrow::fixed_size_binary(32));
  arrow::FixedSizeBinaryBuilder from_prints(arrow::fixed_size_binary(32));
  arrow::FixedSizeBinaryBuilder to_prints(arrow::fixed_size_binary(32));
  for (uint64_t i = window.start; i < window.end; ++i) {
    KW_ASSIGN_OR_RETURN(const PageRow* page_row, rows.at(i));
    const DiffRow& row = page_row->row;
    const auto record_uuid = row.record_uuid();
    KW_DIFF_ARROW(scopes.Append(page_row->segment->scope));
    KW_DIFF_ARROW(families.Append(page_row->segment->family));
    // A null says that neither side has a UUID, although row_digest hashes a default Uuid for the
    // same row.
    KW_DIFF_ARROW(record_uuid ? uuids.Append(record_uuid->bytes().data()) : uuids.AppendNull());
    KW_DIFF_ARROW(identities.Append(row.either().identity.data()));
    KW_DIFF_ARROW(kinds.Append(std::string(row.change_kind())));
    // An added row has a null from fingerprint and a removed row a null to fingerprint; a modified
    // row has both.
    KW_TRY(append_optional_digest(
        from_prints, row.has_from ? std::optional(row.from.fingerprint) : std::nullopt));
    KW_TRY(append_optional_digest(
        to_prints, row.has_to ? std::optional(row.to.fingerprint) : std::nullopt));
  }
  std::vector<std::shared_ptr<arrow::Array>> columns(9);
  KW_ASSIGN_OR_RETURN(columns[0], uuid_column(from.endpoint_uuid, count));
  KW_ASSIGN_OR_RETURN(columns[1], uuid_column(to.endpoint_uuid, count));
  KW_DIFF_ARROW(scopes.Finish(&columns[2]));
  KW_DIFF_ARROW(families.Finish(&columns[3]));
  KW_DIFF_ARROW(uuids.Finish(&columns[4]));
  KW_DIFF_ARROW(identities.Finish(&columns[5]));
  KW_DIFF_ARROW(kinds.Finish(&columns[6]));
  KW_DIFF_ARROW(from_prints.Finish(&columns[7]));
  KW_DIFF_ARROW(to_prints.Finish(&columns[8]));
  // Fields match columns by position, so the two lists must change together. The nullable fields
  // are the three that can receive nulls above.
  const std::vector<std::shared_ptr<arrow::Field>> fields = {
      arrow::field("from_checkpoint_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("to_checkpoint_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("scope", arrow::utf8(), false),
      arrow::field("record_family_id", arrow::utf8(), false),
      arrow::field("record_uuid", arrow::fixed_size_binary(16), true),
      arrow::field("record_identity_fingerprint", arrow::fixed_size_binary(32), false),
      arrow::field("change_kind", arrow::utf8(), false),
      arrow::field("from_record_fingerprint", arrow::fixed_size_binary(32), true),
      arrow::field("to_record_fingerprint", arrow::fixed_size_binary(32), true),
  };
  return build_contract_batch("checkpoint_record_diff", fields, columns, next);
}

// Works from the participant summaries of the two generations and reads no records. Unlike the
// record diff, it also lists participants that did not change.
Result<std::shared_ptr<arrow::RecordBatch>> diff_checkpoint_summary(
    const DiffEndpoint& from, const DiffEndpoint& to, CheckpointDiffScope scope,
    const Uuid& request_binding, const invocation::PageRequest& page) {
  const auto from_parts = participants_by_scope(from.generation, scope);
  const auto to_parts = participants_by_scope(to.generation, scope);
  std::vector<ParticipantKey> keys;
  for (const auto& [key, _] : from_parts) keys.push_back(key);
  for (const auto& [key, _] : to_parts) keys.push_back(key);
  // Sorting must come first, because unique removes only neighbouring duplicates: A, B from one
  // side and B, C from the other become A, B, C. The order also fixes each key's rank, which page
  // offsets count by.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Hashes the key alone, not the change kind. Keys are unique, so the three parts identify the
  // row.
  const RowDigestAt digest_at = [&](uint64_t i) -> Result<Sha256Digest> {
    const auto& [s, c, f] = keys[i];
    const std::string_view parts[] = {s, c, f};
    return sort_tuple_digest(parts);
  };
  const Uuid binding = page_binding(from, to);
  KW_ASSIGN_OR_RETURN(const invocation::PageWindow window,
                      resolve_diff_page_window(kCheckpointDiffSummaryOperation, request_binding,
                                               page, binding, keys.size(), digest_at));
  KW_ASSIGN_OR_RETURN(const auto next,
                      next_page_token(kCheckpointDiffSummaryOperation, request_binding, binding,
                                      page.limit, window, keys.size(), digest_at));
  const int64_t count = static_cast<int64_t>(window.end - window.start);
  arrow::StringBuilder scopes, capabilities, families, kinds;
  arrow::UInt64Builder from_rows, to_rows;
  arrow::FixedSizeBinaryBuilder from_schema(arrow::fixed_size_binary(32));
  arrow::FixedSizeBinaryBuilder to_schema(arrow::fixed_size_binary(32));
  arrow::FixedSizeBinaryBuilder from_content(arrow::fixed_size_binary(32));
  arrow::FixedSizeBinaryBuilder to_content(arrow::fixed_size_binary(32));
  using Summary = storage::ParticipantSummary;
  // Returns a pointer into the map, or null if that side lacks the participant. Each key came from
  // one of the two maps, so both lookups cannot be null for one row.
  auto side = [](const auto& parts, const ParticipantKey& key) -> const Summary* {
    const auto found = parts.find(key);
    return found == parts.end() ? nullptr : &found->second;
  };
  for (uint64_t i = window.start; i < window.end; ++i) {
    const auto& key = keys[i];
    const auto* a = side(from_parts, key);
    const auto* b = side(to_parts, key);
    std::string_view kind;
    if (a == nullptr) {
      kind = "added";
    } else if (b == nullptr) {
      kind = "removed";
    } else {
      // Encoding and the two versions count here but have no column of their own. A row can
      // therefore be "modified" while its counts, schema and content hashes are equal on both
      // sides.
      const bool same = a->capability_id == b->capability_id &&
                        a->record_family_id == b->record_family_id && a->encoding == b->encoding &&
                        a->schema_fingerprint == b->schema_fingerprint &&
                        a->row_count == b->row_count && a->content_sha256 == b->content_sha256 &&
                        a->record_version == b->record_version &&
                        a->capability_version == b->capability_version;
      kind = same ? "unchanged" : "modified";
    }
    KW_DIFF_ARROW(scopes.Append(std::get<0>(key)));
    KW_DIFF_ARROW(capabilities.Append(std::get<1>(key)));
    KW_DIFF_ARROW(families.Append(std::get<2>(key)));
    KW_DIFF_ARROW(kinds.Append(std::string(kind)));
    // Null means the participant is absent on that side; zero means it is there with no rows.
    KW_DIFF_ARROW(a ? from_rows.Append(a->row_count) : from_rows.AppendNull());
    KW_DIFF_ARROW(b ? to_rows.Append(b->row_count) : to_rows.AppendNull());
    auto digest = [](const Summary* p, const Sha256Digest Summary::*member) {
      return p ? std::optional<Sha256Digest>(p->*member) : std::nullopt;
    };
    KW_TRY(append_optional_digest(from_schema, digest(a, &Summary::schema_fingerprint)));
    KW_TRY(append_optional_digest(to_schema, digest(b, &Summary::schema_fingerprint)));
    KW_TRY(append_optional_digest(from_content, digest(a, &Summary::content_sha256)));
    KW_TRY(append_optional_digest(to_content, digest(b, &Summary::content_sha256)));
  }
  std::vector<std::shared_ptr<arrow::Array>> columns(12);
  KW_ASSIGN_OR_RETURN(columns[0], uuid_column(from.endpoint_uuid, count));
  KW_ASSIGN_OR_RETURN(columns[1], uuid_column(to.endpoint_uuid, count));
  KW_DIFF_ARROW(scopes.Finish(&columns[2]));
  KW_DIFF_ARROW(capabilities.Finish(&columns[3]));
  KW_DIFF_ARROW(families.Finish(&columns[4]));
  KW_DIFF_ARROW(kinds.Finish(&columns[5]));
  KW_DIFF_ARROW(from_rows.Finish(&columns[6]));
  KW_DIFF_ARROW(to_rows.Finish(&columns[7]));
  KW_DIFF_ARROW(from_schema.Finish(&columns[8]));
  KW_DIFF_ARROW(to_schema.Finish(&columns[9]));
  KW_DIFF_ARROW(from_content.Finish(&columns[10]));
  KW_DIFF_ARROW(to_content.Finish(&columns[11]));
  // Same positional match as in the record diff. The from and to columns are nullable because a
  // participant may exist on one side only.
  const std::vector<std::shared_ptr<arrow::Field>> fields = {
      arrow::field("from_checkpoint_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("to_checkpoint_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("scope", arrow::utf8(), false),
      arrow::field("capability_id", arrow::utf8(), false),
      arrow::field("record_family_id", arrow::utf8(), false),
      arrow::field("change_kind", arrow::utf8(), false),
      arrow::field("from_row_count", arrow::uint64(), true),
      arrow::field("to_row_count", arrow::uint64(), true),
      arrow::field("from_schema_fingerprint", arrow::fixed_size_binary(32), true),
      arrow::field("to_schema_fingerprint", arrow::fixed_size_binary(32), true),
      arrow::field("from_content_sha256", arrow::fixed_size_binary(32), true),
      arrow::field("to_content_sha256", arrow::fixed_size_binary(32), true),
  };
  return build_contract_batch("checkpoint_summary_diff", fields, columns, next);
}

// Entry point: from is resolved before to, so if both endpoints fail, the error for from is
// returned.
Result<std::shared_ptr<arrow::RecordBatch>> diff_checkpoints(const KnotWright& engine,
                                                             const CheckpointDiffRequest& request) {
  KW_TRY(check_cancelled(request.page.cancellation));
  // Built from the names as requested, not from what they resolve to. If the current generation
  // moves between pages, this binding stays the same while page_binding, made from the resolved
  // endpoints, differs.
  const Uuid binding = diff_request_binding_uuid(request.from_checkpoint, request.to_checkpoint,
                                                 request.scope, request.detail);
  const auto& root = engine_project_root(engine);
  const bool paging = request.page.after.has_value();
  KW_ASSIGN_OR_RETURN(const DiffEndpoint from,
                      resolve_diff_endpoint(root, request.from_checkpoint, paging));
  KW_ASSIGN_OR_RETURN(const DiffEndpoint to,
                      resolve_diff_endpoint(root, request.to_checkpoint, paging));
  if (request.detail == CheckpointDiffDetail::kRecords) {
    // An engine record made without the cell keeps nothing between pages.
    const auto runs = engine.checkpoint_diff_runs != nullptr
                          ? engine.checkpoint_diff_runs
                          : std::make_shared<CheckpointDiffRuns>();
    return diff_checkpoint_records(*runs, from, to, request.scope, binding, request.page);
  }
  return diff_checkpoint_summary(from, to, request.scope, binding, request.page);
}

}  // namespace kw::api
