/*
 * Turns a path into a validated ontology document, or into one error that tells which stage
 * refused it. The file is opened, its extension picks the YAML or JSON reader, and the bytes are
 * read under a size bound, parsed, counted and validated. A stage runs only when the one before it
 * succeeded, so parsing and validation see input that is already bounded. The helpers hand
 * failures up as values, and the loader alone turns them into model errors.
 */
#include "ontology/load_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "contract/unicode_text.h"
#include "ontology/doc_reader.h"
#include "ontology/validate.h"

namespace kw::ontology {

namespace {

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

class FileDescriptor final {
 public:
  // Takes ownership of the descriptor. The negative result of a failed open is accepted too, and
  // is not closed.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A read that failed: past the byte bound, or the reader's failure to read the open file.
struct ReadFailure {
  // When set, `text` stays empty: the loader words the message itself and reports a resource limit
  // instead of a parse error.
  bool too_large = false;
  std::string text;
};

// At most one byte past the bound is read, so a file that grows or never ends (a device behind a
// link) costs no more than the bound.
std::expected<std::string, ReadFailure> read_bounded(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(ReadFailure{false, "failed to read the file: " + os_error(errno)});
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(ReadFailure{false, "failed to read the file: not a regular file"});
  }
  // A first check that spares reading and reserving. The file may still grow afterwards, so the
  // loop below keeps its own count.
  if (static_cast<uint64_t>(st.st_size) > kOntologyFileByteLimit) {
    return std::unexpected(ReadFailure{true, {}});
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (out.size() <= kOntologyFileByteLimit) {
    // Room is at least 1 here, so a zero from read means end of file. With exactly 67,108,864
    // bytes held, room is 1: end of file accepts the text, one more byte ends the loop as too
    // large.
    const size_t room = std::min<uint64_t>(sizeof buffer, kOntologyFileByteLimit + 1 - out.size());
    const ssize_t n = ::read(fd, buffer, room);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{false, "failed to read the file: " + os_error(errno)});
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return std::unexpected(ReadFailure{true, {}});
}

uint64_t record_count(const OntologyDoc& doc) {
  return doc.entity_types.size() + doc.relation_types.size() + doc.properties.size() +
         doc.constraints.size() + doc.migrations.size();
}

}  // namespace

// Looks at the last component only: "v1.2/model.YAML" gives "yaml" and "a.tar.gz" gives "gz",
// while ".yaml" and "model" give an empty string.
std::string ontology_file_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return "";
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  const std::string_view ext = name.substr(dot + 1);
  // ICU would replace ill-formed bytes instead of failing, so they are turned away first.
  if (!decode_utf8(ext)) return "";
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(ext.data(), static_cast<int32_t>(ext.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

OntologyResult<OntologyDoc> load_ontology_document(const std::string& path) {
  // Non-blocking, so opening a FIFO returns at once and the type check below refuses it.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(OntologyModelError::file_io(os_error(errno)));
  const std::string extension = ontology_file_extension(path);
  const bool yaml = extension == "yaml" || extension == "yml";
  if (!yaml && extension != "json") {
    return std::unexpected(OntologyModelError::unknown_format(extension));
  }
  auto bytes = read_bounded(fd.get());
  if (!bytes && bytes.error().too_large) {
    return std::unexpected(OntologyModelError::resource_limit(
        "ontology file exceeds the limit of " + std::to_string(kOntologyFileByteLimit) + " bytes"));
  }
  // A read failure takes the same way out as a parse failure, so it reaches the caller as the
  // parse error of the chosen format, with the read's text.
  auto doc = bytes ? (yaml ? read_ontology_doc_yaml(*bytes) : read_ontology_doc_json(*bytes))
                   : std::expected<OntologyDoc, std::string>(std::unexpected(bytes.error().text));
  if (!doc) {
    return std::unexpected(yaml ? OntologyModelError::yaml_parse(std::move(doc.error()))
                                : OntologyModelError::json_parse(std::move(doc.error())));
  }
  if (record_count(*doc) > kOntologyRecordLimit) {
    return std::unexpected(OntologyModelError::resource_limit(
        "ontology document exceeds the limit of " + std::to_string(kOntologyRecordLimit) +
        " records"));
  }
  auto findings = validate_ontology_document(*doc);
  if (!findings.empty()) {
    return std::unexpected(
        OntologyModelError::validation_failed(doc->ontology_id, std::move(findings)));
  }
  // The explicit move is needed: `*doc` is an lvalue inside the expected and would be copied.
  return std::move(*doc);
}

}  // namespace kw::ontology
