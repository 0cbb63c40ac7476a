/*
 * Opens a portable envelope for import, verifies it in one front-to-back pass and then copies its
 * payloads into files of the project. Opening yields a descriptor and the snapshot taken before
 * the open; both later steps take that pair and end by comparing the descriptor with the snapshot
 * again. Verification feeds what it reads to a FirstPass, which keeps the start of the file and
 * queues the hashing on a BackgroundDigest, and check_portable_envelope then works from those
 * results. Streaming needs the VerifiedEnvelope from that step, whose ranges and header tell what
 * to copy and which digests to expect.
 */
#include "storage/portable/envelope_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "storage/portable/background_digest.h"
#include "storage/project/streamed_participant.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadChunk = size_t{1} << 20;

KwError source_changed(std::string_view when) {
  return KwError::project(ProjectErrorCode::kUnsupportedFilesystem,
                          "portable import source changed while it was being " + std::string(when));
}

KwError read_error(int error_number) {
  return KwError::system(error_number, "failed to read portable import source: " +
                          IoError::from_errno(error_number).text);
}

KwError envelope_limit() {
  return KwError::project(ProjectErrorCode::kResourceLimit, "portable envelope exceeds limit");
}

// Callers run this after their last read, since an earlier check would miss a change made during
// the reads.
Status require_unchanged(const PortableImportSource& source, std::string_view when) {
  struct stat st {};
  if (::fstat(source.file.get(), &st) != 0) {
    return fail(KwError::system(errno, "failed to inspect opened portable import source: " +
                                 IoError::from_errno(errno).text));
  }
  if (!same_file_snapshot(file_snapshot(st), source.snapshot)) return fail(source_changed(when));
  return ok();
}

// Reads at `offset` until `buffer` is full or the file ends; returns how much was read.
Result<size_t> read_at(int fd, uint64_t offset, std::span<char> buffer) {
  // With offset 4, a buffer of 8 and a file of 10 bytes, the first pread may return 6 and the next
  // returns 0, so the result is 6. A short count is no error here; callers must compare it with
  // what they asked for.
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                                static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(read_error(errno));
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  return filled;
}

// The envelope's checks that come before its first payload digest need only its size, preamble
// and header: a file that fails one of them (one without the magic bytes, say) is refused with
// the same error before the rest of it is read. Anything that gets as far as a payload is left
// to the whole pass.
Status check_header_first(const PortableImportSource& source, const EnvelopeLimits& limits) {
  struct stat st {};
  if (::fstat(source.file.get(), &st) != 0) {
    return fail(KwError::system(errno, "failed to inspect opened portable import source: " +
                                 IoError::from_errno(errno).text));
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  std::string prefix(static_cast<size_t>(std::min<uint64_t>(size, kEnvelopePreambleSize)), '\0');
  KW_ASSIGN_OR_RETURN(size_t got, read_at(source.file.get(), 0, prefix));
  prefix.resize(got);
  if (prefix.size() == kEnvelopePreambleSize) {
    uint64_t header_length = 0;
    for (size_t i = 16; i < kEnvelopePreambleSize; ++i) {
      // The length is stored most significant byte first: a tail of 0x01 0x02 after zeros gives
      // 258. The cast keeps a byte such as 0xff from being sign-extended where char is signed,
      // which would set the higher bits.
      header_length = (header_length << 8) | static_cast<uint8_t>(prefix[i]);
    }
    // Both bounds come before the resize, so a large length field cannot cause a large allocation.
    // The subtraction cannot wrap, because a full preamble was read and size is at least that
    // long.
    if (header_length <= limits.max_header_bytes &&
        header_length <= size - kEnvelopePreambleSize) {
      prefix.resize(kEnvelopePreambleSize + static_cast<size_t>(header_length));
      KW_ASSIGN_OR_RETURN(got, read_at(source.file.get(), kEnvelopePreambleSize,
                                       std::span(prefix).subspan(kEnvelopePreambleSize)));
      prefix.resize(kEnvelopePreambleSize + got);
    }
  }
  bool reached_payloads = false;
  EnvelopeBytes bytes;
  bytes.size = size;
  // The views point into prefix, so it must not change while the checks run. A request that
  // crosses its end gets the part that exists.
  bytes.bytes = [&prefix](uint64_t offset, uint64_t length) -> std::string_view {
    if (offset >= prefix.size()) return {};
    return std::string_view(prefix).substr(offset, length);
  };
  // The digest returned here describes no bytes. The flag marks that whatever the checks decide
  // after this call is to be ignored.
  bytes.digest = [&reached_payloads](uint64_t, uint64_t) {
    reached_payloads = true;
    return Sha256Digest{};
  };
  auto checked = check_portable_envelope(bytes, limits);
  if (!checked && !reached_payloads) return fail(std::move(checked.error()));
  return ok();
}

// The lane of the first pass's digests that hashes the whole envelope; lane 0 the payloads.
constexpr size_t kWholeLane = 1;

// What the first pass keeps: the preamble and header line (bounded by the header limit) and the
// digest of every payload range the header declares, hashed as the bytes go by.
class FirstPass final {
 public:
  FirstPass(const EnvelopeLimits& limits, BackgroundDigest& payloads)
      : limits_(limits), payloads_(payloads) {}

  // Pieces must arrive in file order without gaps. The prefix goes first because the piece that
  // completes the header makes plan_ranges fill ranges_, and the rest of that same piece may
  // already hold payload bytes to hash.
  void take(uint64_t position, std::string_view piece) {
    payloads_.update(std::span<const char>(piece.data(), piece.size()), kWholeLane);
    keep_prefix(position, piece);
    hash_payloads(position, piece);
  }

  // Called once, after the last piece. A declared range that reaches past the end of the file
  // stays unfinished, so digest() has nothing to give for it.
  void end(uint64_t size) {
    hash_payloads(size, {});
    payloads_.finish(&whole_, kWholeLane);
  }

  // Read once the digests have drained after `end`.
  Sha256Digest finish_whole() const { return *whole_; }
  std::string_view prefix(uint64_t offset, uint64_t length) const {
    if (offset >= prefix_.size()) return {};
    return std::string_view(prefix_).substr(offset, length);
  }
  std::optional<Sha256Digest> digest(uint64_t offset, uint64_t length) const {
    for (const auto& r : ranges_) {
      // Two empty payloads in a row share an offset and the length 0. The first match serves both,
      // since equal bytes have equal digests.
      if (r.offset == offset && r.length == length && r.digest) return r.digest;
    }
    return std::nullopt;
  }

 private:
  // The address of `digest` is handed to the BackgroundDigest, so ranges_ must not grow once a
  // range is finished. plan_ranges fills it before that.
  struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::optional<Sha256Digest> digest;
  };

  void keep_prefix(uint64_t position, std::string_view piece) {
    if (prefix_done_ || position != prefix_.size()) return;
    size_t used = 0;
    // One piece can complete both stages. With a 300-byte header in a long first piece, the first
    // turn appends the preamble and learns the 300, the second appends the header and plans the
    // ranges, and the rest of the piece is not kept.
    while (!prefix_done_ && used < piece.size()) {
      const uint64_t want = wanted_prefix();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(want - prefix_.size(), piece.size() - used));
      prefix_.append(piece.substr(used, take));
      used += take;
      if (prefix_.size() < want) return;
      if (!header_length_) {
        uint64_t length = 0;
        for (size_t i = 16; i < kEnvelopePreambleSize; ++i) {
          length = (length << 8) | static_cast<uint8_t>(prefix_[i]);
        }
        header_length_ = length;
        // The checks stop at the header limit: nothing past it is kept.
        if (length > limits_.max_header_bytes) prefix_done_ = true;
        // A nonzero length goes round again for the header bytes, and one over the limit leaves
        // the loop with no ranges planned. A length of 0 falls through, as there is nothing more
        // to wait for.
        if (length > 0 || prefix_done_) continue;
      }
      prefix_done_ = true;
      plan_ranges();
    }
    if (!prefix_done_ && header_length_ && prefix_.size() == wanted_prefix()) {
      prefix_done_ = true;
      plan_ranges();
    }
  }

  uint64_t wanted_prefix() const {
    return header_length_ ? kEnvelopePreambleSize + *header_length_ : kEnvelopePreambleSize;
  }

  // The payload ranges the header declares, as far as their lengths add up without overflow.
  void plan_ranges() {
    auto header = decode_envelope_header(std::string_view(prefix_).substr(kEnvelopePreambleSize));
    // A header that does not decode plans nothing and reports nothing here;
    // verify_portable_envelope puts the same bytes through check_portable_envelope afterwards.
    if (!header || header->participants.size() > limits_.max_participants) return;
    // Payloads lie back to back after the header, in its order. From offset 100, lengths 10, 0 and
    // 20 give the ranges 100 to 110, 110 to 110 and 110 to 130.
    uint64_t offset = prefix_.size();
    for (const auto& p : header->participants) {
      // Compared by subtraction because the sum itself could wrap. hash_payloads relies on offset
      // plus length fitting.
      if (offset > std::numeric_limits<uint64_t>::max() - p.byte_length) return;
      ranges_.push_back(Range{offset, p.byte_length, std::nullopt});
      offset += p.byte_length;
    }
  }

  // next_ is the first range not yet finished. With ranges 100 to 110, 110 to 110 and 110 to 130,
  // a piece covering 0 to 120 finishes the first two and hashes 10 bytes of the third; the next
  // piece supplies the other 10. The ranges share one lane, so each must be finished before the
  // next one is fed.
  void hash_payloads(uint64_t position, std::string_view piece) {
    const uint64_t end = position + piece.size();
    while (next_ < ranges_.size()) {
      Range& r = ranges_[next_];
      const uint64_t range_end = r.offset + r.length;
      // An empty range starting exactly at `end` is already complete and goes on to be finished; a
      // non-empty one there waits for the next piece.
      if (r.offset > end || (r.offset == end && r.length > 0)) return;
      const uint64_t from = std::max(position, r.offset);
      const uint64_t to = std::min(end, range_end);
      if (to > from) {
        payloads_.update(std::span<const char>(piece.data() + (from - position), to - from));
      }
      if (range_end > end) return;
      payloads_.finish(&r.digest);
      ++next_;
    }
  }

  const EnvelopeLimits& limits_;
  std::optional<Sha256Digest> whole_;
  std::string prefix_;
  bool prefix_done_ = false;
  std::optional<uint64_t> header_length_;
  std::vector<Range> ranges_;
  size_t next_ = 0;
  BackgroundDigest& payloads_;
};

}  // namespace

Result<PortableImportSource> open_portable_import_source(const fs::path& input,
                                                         const EnvelopeLimits& limits) {
  KW_ASSIGN_OR_RETURN(ResolvedPortablePath path, resolve_portable_path(input, kImportSourceLabel));
  if (!path.leaf) {
    return fail(KwError::storage("failed to inspect portable import source: " +
                                 IoError::from_errno(ENOENT).text));
  }
  if (!S_ISREG(path.leaf->st_mode)) {
    return fail(KwError::project(ProjectErrorCode::kUnsupportedFilesystem,
                                 "portable import source is linked or not a regular file"));
  }
  KW_TRY(check_size_limit(static_cast<uint64_t>(path.leaf->st_size), limits.max_envelope_bytes,
                          "portable envelope"));
  const FileSnapshot inspected = file_snapshot(*path.leaf);
  if (auto fault = io_fault_point("open", path.absolute); !fault) {
    return fail(KwError::system(fault.error().code,
        "failed to open portable import source: " + fault.error().text));
  }
  // Relative to the directory the check opened; never a link, never blocking on a FIFO.
  const int fd = ::openat(path.parent.get(), path.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes openat fail with ELOOP when the name is a symbolic link. The inspection
    // found a regular file, so the name changed hands in between.
    if (errno == ELOOP) {
      return fail(KwError::project(ProjectErrorCode::kUnsupportedFilesystem,
                                   "portable import source changed while it was being opened"));
    }
    return fail(KwError::system(errno,
        "failed to open portable import source: " + IoError::from_errno(errno).text));
  }
  PortableImportSource source{FileDescriptor(fd), inspected};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    return fail(KwError::system(errno, "failed to inspect opened portable import source: " +
                                 IoError::from_errno(errno).text));
  }
  // fstat looks at the file behind the descriptor, so another regular file swapped in after the
  // inspection shows here.
  if (!S_ISREG(opened.st_mode) || !same_file_snapshot(file_snapshot(opened), inspected)) {
    return fail(KwError::project(ProjectErrorCode::kUnsupportedFilesystem,
                                 "portable import source changed while it was being opened"));
  }
  // The path must still name the opened file.
  KW_ASSIGN_OR_RETURN(ResolvedPortablePath again, resolve_portable_path(input, kImportSourceLabel));
  if (!again.leaf || !same_file_snapshot(file_snapshot(*again.leaf), inspected)) {
    return fail(KwError::project(ProjectErrorCode::kUnsupportedFilesystem,
                                 "portable import source changed while it was being opened"));
  }
  return source;
}

Result<VerifiedEnvelope> verify_portable_envelope(const PortableImportSource& source,
                                                  const EnvelopeLimits& limits) {
  KW_TRY(check_header_first(source, limits));
  // With a limit of 100 the loop may read 101 bytes: a file of 100 ends there and passes, a longer
  // one reaches 101 and is refused below. At the largest uint64_t, adding 1 would wrap to 0 and
  // nothing would be read.
  const uint64_t bound = limits.max_envelope_bytes == std::numeric_limits<uint64_t>::max()
                             ? limits.max_envelope_bytes
                             : limits.max_envelope_bytes + 1;
  // The payload digests and the whole envelope's are taken on threads of their own while this
  // one reads; the pass owns the digests those threads write, so it outlives them.
  std::optional<FirstPass> pass;
  BackgroundDigest payloads(kReadChunk, 2);
  // Built after `payloads`, which it refers to, but declared before it: locals are destroyed in
  // reverse order, so the BackgroundDigest goes first, on early returns too.
  pass.emplace(limits, payloads);
  uint64_t position = 0;
  while (position < bound) {
    const std::span<char> buffer = payloads.acquire();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(bound - position, buffer.size()));
    KW_ASSIGN_OR_RETURN(const size_t got, read_at(source.file.get(), position, buffer.first(want)));
    if (auto fault = io_fault_point("read", fs::path()); !fault) return fail(read_error(fault.error().code));
    if (got == 0) break;
    // The piece is a view into the acquired buffer, so it must be taken before the buffer is
    // released.
    pass->take(position, std::string_view(buffer.data(), got));
    payloads.release();
    position += got;
  }
  if (position > limits.max_envelope_bytes) return fail(envelope_limit());
  pass->end(position);
  payloads.drain();

  EnvelopeBytes bytes;
  bytes.size = position;
  bytes.bytes = [&pass](uint64_t offset, uint64_t length) { return pass->prefix(offset, length); };
  std::optional<KwError> reread_error;
  bytes.digest = [&](uint64_t offset, uint64_t length) {
    if (auto known = pass->digest(offset, length)) return *known;
    // Never expected: the pass hashed every range the header declares. Read it again rather
    // than trust a range nobody hashed.
    Sha256Hasher hasher;
    std::vector<char> again(kReadChunk);
    uint64_t done = 0;
    while (done < length) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, again.size()));
      auto got = read_at(source.file.get(), offset + done, std::span(again.data(), want));
      if (!got || *got == 0) {
        // The callback can return nothing but a digest, so the error is put aside until the checks
        // are over.
        if (!got) reread_error = got.error();
        break;
      }
      hasher.update(std::string_view(again.data(), *got));
      done += *got;
    }
    return hasher.finish();
  };
  auto checked = check_portable_envelope(bytes, limits);
  // Comes before the checks' own result, because a digest cut short by a failed read could
  // otherwise be reported as bad content.
  if (reread_error) return fail(*reread_error);
  if (!checked) return fail(checked.error());
  KW_TRY(require_unchanged(source, "read"));
  VerifiedEnvelope out;
  out.envelope = std::move(*checked);
  out.envelope_sha256 = pass->finish_whole();
  out.byte_length = position;
  return out;
}

Result<std::vector<RequestParticipant>> stream_portable_payloads(const PortableImportSource& source,
                                                                 const VerifiedEnvelope& verified,
                                                                 const fs::path& root) {
  std::vector<RequestParticipant> out;
  const auto& header = verified.envelope.header;
  out.reserve(header.participants.size());
  std::vector<char> buffer;
  for (size_t i = 0; i < header.participants.size(); ++i) {
    const EnvelopeParticipant& p = header.participants[i];
    const EnvelopePayloadRange& range = verified.envelope.payloads[i];
    KW_ASSIGN_OR_RETURN(std::shared_ptr<StreamedParticipantFile> file, StreamedParticipantFile::create(root));
    KW_ASSIGN_OR_RETURN(const auto copied, file->copy_from(source.file.get(), range.offset, range.length));
    // copy_from has three outcomes: an error returns at once, a count must equal the range's
    // length, and an empty optional sends the payload through the loop below from byte 0.
    uint64_t done = copied.value_or(0);
    if (copied && done != range.length) return fail(source_changed("read"));
    if (!copied) {
      if (buffer.empty()) buffer.resize(kReadChunk);
      while (done < range.length) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(range.length - done, buffer.size()));
        KW_ASSIGN_OR_RETURN(const size_t got,
                            read_at(source.file.get(), range.offset + done, std::span(buffer.data(), want)));
        // The first pass read past this point, so an end of file inside the range means that the
        // source got shorter.
        if (got == 0) return fail(source_changed("read"));
        KW_TRY(file->write(std::span(reinterpret_cast<const uint8_t*>(buffer.data()), got)));
        done += got;
      }
    }
    KW_TRY(file->finish());
    // finish comes before the digest is asked for. The first pass already checked the payload
    // against the header's digest, so a difference here is reported as a changed source.
    if (digest_hex(file->content_sha256()) != p.content_sha256) return fail(source_changed("read"));
    RequestParticipant participant;
    participant.capability_id = p.capability_id;
    participant.capability_version = p.capability_version;
    participant.record_family_id = p.record_family_id;
    participant.record_version = p.record_version;
    KW_ASSIGN_OR_RETURN(participant.encoding, parse_participant_encoding(p.encoding));
    // The reader checked both digests' form.
    participant.schema_fingerprint = *parse_digest_hex(p.schema_fingerprint);
    participant.row_count = p.row_count;
    participant.content_sha256 = file->content_sha256();
    participant.streamed_file = std::move(file);
    out.push_back(std::move(participant));
  }
  KW_TRY(require_unchanged(source, "read"));
  return out;
}

}  // namespace kw::storage
