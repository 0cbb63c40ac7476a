/*
 * Keeps two counters in a small JSON file of the workspace and moves them along with staged table
 * files. A read takes the bytes this process kept or else the file, and checks encoding, syntax
 * and number types before using them. A lone advance and a table commit share the overflow-checked
 * step and the temporary file writer. They differ in who renames the result: the first does so
 * itself, the second appends it to the staged list and guards the renames with a marker file.
 */
#include "storage/topology/generation_counters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "contract/json/json_reader.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/written_bytes.h"
#include "storage/project/file_io.h"
#include "storage/topology/workspace_integrity.h"
#include "storage/workspace/captured_workspace.h"

namespace kw::storage {

namespace fs = std::filesystem;

fs::path generation_counters_path(const fs::path& workspace) {
  return workspace / "topology" / "generation.json";
}
fs::path node_table_path(const fs::path& workspace) {
  return workspace / "topology" / "nodes.parquet";
}
fs::path edge_table_dir(const fs::path& workspace) { return workspace / "topology" / "edges"; }
fs::path node_property_dir(const fs::path& workspace) { return workspace / "properties"; }
fs::path edge_property_dir(const fs::path& workspace) { return workspace / "edge_properties"; }

namespace {

// The written form is under 70 bytes; the bound only keeps a hostile file from filling memory.
constexpr uint64_t kMaxCountersFileBytes = 64 * 1024;

// Looks at lead and continuation bytes only: 0xC3 0xA9 passes as one two-byte sequence, while a
// lone 0xC3 at the end fails because i + len passes the size.
bool has_utf8_shape(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t len = c < 0x80             ? 1
                       : (c >> 5) == 0x6  ? 2
                       : (c >> 4) == 0xE  ? 3
                       : (c >> 3) == 0x1E ? 4
                                          : 0;
    // Length 0 marks a byte that cannot start a sequence, such as 0x80; letting it through would
    // leave `i` standing still forever.
    if (len == 0 || i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Whether `target` is `dir` or lies below it, component by component.
bool at_or_below(const fs::path& target, const fs::path& dir) {
  // Normalising is purely textual: "." and ".." are folded, but links on disk are not followed.
  const fs::path t = target.lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto ti = t.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++ti) {
    if (di->empty()) continue;  // trailing separator
    // Whole components are compared, so a sibling "edges2" does not count as below "edges", as it
    // would by string prefix.
    if (ti == t.end() || *ti != *di) return false;
  }
  return true;
}

// The temporary file is made beside the counters file, so the later rename stays within one
// directory. The descriptor in the result is already closed on return; callers can use only the
// path, and must rename or remove that file.
Result<std::pair<int, fs::path>> write_counters_temp(const fs::path& workspace,
                                                     const GenerationCounters& counters) {
  const fs::path dir = workspace / "topology";
  KW_TRY(check_workspace_dirs(workspace, "topology"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(KwError::system(ec, ec.message() + ": " + dir.string()));
  KW_ASSIGN_OR_RETURN(auto created, create_unique_file(dir, "generation.json", ".tmp"));
  const auto [fd, temp] = created;
  const std::string text = generation_counters_text(counters);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved at once, since the later calls may overwrite errno before the error is built.
  const int write_errno = errno;
  const IoStatus flushed = written ? flush_to_disk(fd, temp) : IoStatus{};
  struct stat written_status {};
  // Taken from the open descriptor, so it describes the very file just written. A failed fstat is
  // no error; the bytes are then simply not kept for the next read.
  const bool stated = written && flushed && ::fstat(fd, &written_status) == 0;
  ::close(fd);
  if (!written || !flushed) {
    ::unlink(temp.c_str());
    const int code = written ? flushed.error().code : write_errno;
    return fail(KwError::system(code,
        "cannot write " + temp.string() + ": " + std::strerror(code)));
  }
  // The next write reads the counters again, and the snapshot carries them: both take these.
  if (stated) keep_written_bytes(temp, written_status, std::make_shared<const std::string>(text));
  return created;
}

}  // namespace

std::string generation_counters_text(const GenerationCounters& counters) {
  return "{\"search_generation\":" + std::to_string(counters.search_generation) +
         ",\"topology_generation\":" + std::to_string(counters.topology_generation) + "}";
}

Result<GenerationCounters> read_generation_counters(const fs::path& workspace) {
  const fs::path path = generation_counters_path(workspace);
  std::optional<std::string> read;
  // The counters this process wrote last, while the file still shows the identity it was
  // written under; anything else is read and checked as a file of the workspace.
  // The directory is checked as a read of the file checks it: never through a link.
  KW_TRY(check_workspace_dirs(workspace, "topology"));
  // lstat does not follow a link, so a link at this path is no regular file here and goes on to
  // the checked read below.
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (const auto kept = find_written_bytes(path, st); kept && kept->size() <= kMaxCountersFileBytes) {
      read = *kept;
    }
  }
  if (!read) {
    KW_ASSIGN_OR_RETURN(read, read_small_workspace_file(path, kMaxCountersFileBytes));
  }
  // Still empty here means there is no counters file, which counts as 0 and 0 rather than as an
  // error.
  if (!read) return GenerationCounters{};
  const std::string& text = *read;
  if (!has_utf8_shape(text)) {
    return fail(KwError::storage("cannot read " + path.string() +
                                 ": stream did not contain valid UTF-8"));
  }
  // The parser would stop at a NUL byte and take what came before it for the whole file.
  if (text.find('\0') != std::string::npos) {
    return fail(KwError::storage("corrupt " + path.string() + ": NUL byte in JSON text"));
  }
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(KwError::storage("corrupt " + path.string() + ": " + json_library_words(e.what())));
  }
  const auto topology = json.is_object() ? json.find("topology_generation") : json.end();
  // Only a non-negative integer that fits 64 bits is held as unsigned by the library: -1, 1.0 and
  // "5" are all refused, and so is 18446744073709551616, which it parses as a floating-point
  // number.
  if (!json.is_object() || topology == json.end() || !topology->is_number_unsigned()) {
    return fail(KwError::storage("corrupt " + path.string() +
                                 ": expected {\"topology_generation\": <u64>}"));
  }
  GenerationCounters counters;
  counters.topology_generation = topology->get<uint64_t>();
  // Set first and overwritten only if the key exists: {"topology_generation":5} reads as 5 and 5.
  // A key that is present with a wrong type is an error and does not fall back to this copy.
  counters.search_generation = counters.topology_generation;
  if (const auto search = json.find("search_generation"); search != json.end()) {
    if (!search->is_number_unsigned()) {
      return fail(KwError::storage("corrupt " + path.string() +
                                   ": expected \"search_generation\" to be a u64"));
    }
    counters.search_generation = search->get<uint64_t>();
  }
  return counters;
}

// Runs the whole read, so a malformed search counter fails this call too.
Result<uint64_t> read_topology_generation(const fs::path& workspace) {
  KW_ASSIGN_OR_RETURN(const GenerationCounters counters, read_generation_counters(workspace));
  return counters.topology_generation;
}

Result<uint64_t> read_search_generation(const fs::path& workspace) {
  KW_ASSIGN_OR_RETURN(const GenerationCounters counters, read_generation_counters(workspace));
  return counters.search_generation;
}

namespace {

// Works on its own copy, so an overflow leaves the caller's counters as they were. From topology 4
// and search 9, choosing search alone gives 4 and 10. At the maximum it fails instead of wrapping
// to 0, which would bring old generation numbers back.
Result<GenerationCounters> advanced(GenerationCounters counters, bool topology, bool search) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (topology) {
    if (counters.topology_generation == kMax) {
      return fail(KwError::storage("topology generation counter overflow"));
    }
    ++counters.topology_generation;
  }
  if (search) {
    if (counters.search_generation == kMax) {
      return fail(KwError::storage("search generation counter overflow"));
    }
    ++counters.search_generation;
  }
  return counters;
}

}  // namespace

// Needs no commit marker, because one rename replaces one file and leaves no state in between.
// With neither flag set the file is still rewritten, with the same numbers.
Result<GenerationCounters> advance_generation_counters(const fs::path& workspace,
                                                       bool advance_topology,
                                                       bool advance_search) {
  KW_ASSIGN_OR_RETURN(const GenerationCounters current, read_generation_counters(workspace));
  KW_ASSIGN_OR_RETURN(const GenerationCounters next,
                      advanced(current, advance_topology, advance_search));
  KW_ASSIGN_OR_RETURN(const auto temp, write_counters_temp(workspace, next));
  const fs::path target = generation_counters_path(workspace);
  if (::rename(temp.second.c_str(), target.c_str()) != 0) {
    // The text is taken before unlink can change errno.
    const std::string error = std::strerror(errno);
    ::unlink(temp.second.c_str());
    forget_written_bytes(temp.second);
    return fail(KwError::storage("cannot rename " + temp.second.string() + ": " + error));
  }
  // The bytes were kept under the temporary name; the next read looks them up under the final one.
  refile_written_bytes(temp.second, target);
  return next;
}

Result<std::optional<uint64_t>> commit_topology_files(StagedList staged, const fs::path& workspace,
                                                      TopologyFileOps& ops) {
  const fs::path nodes = node_table_path(workspace);
  bool topology_changed = false;
  bool search_changed = false;
  for (const StagedFile& entry : staged.entries()) {
    const bool is_nodes = same_table_path(entry.target, nodes);
    // The node table moves both counters, an edge table only the topology one, a node property
    // table only the search one. An edge property table moves neither, yet is committed all the
    // same.
    topology_changed |= is_nodes || at_or_below(entry.target, edge_table_dir(workspace));
    search_changed |= is_nodes || at_or_below(entry.target, node_property_dir(workspace));
  }
  if (staged.empty()) return std::optional<uint64_t>();
  KW_TRY(require_untorn_workspace(workspace));
  forget_captured_workspace(workspace);
  std::optional<GenerationCounters> next;
  if (topology_changed || search_changed) {
    KW_ASSIGN_OR_RETURN(const GenerationCounters current, read_generation_counters(workspace));
    // Computed before the marker and the renames, so an overflow or an unreadable counters file
    // ends the write with no table touched.
    KW_ASSIGN_OR_RETURN(next, advanced(current, topology_changed, search_changed));
    KW_ASSIGN_OR_RETURN(const auto temp, write_counters_temp(workspace, *next));
    staged.push_back(StagedFile{temp.second, generation_counters_path(workspace)});
  }
  // Between the first rename and the last the tables are torn; the marker tells a later open
  // that a commit died there.
  const fs::path marker = commit_marker_path(workspace);
  {
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    if (ec) return fail(KwError::system(ec, ec.message() + ": " + marker.parent_path().string()));
    // O_EXCL makes this fail when a marker already exists, so one commit cannot take over the
    // marker of another. The file stays empty; its existence is the whole signal.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0644);
    if (fd < 0) {
      return fail(KwError::system(errno, "cannot create " + marker.string() + ": " +
                                   std::strerror(errno)));
    }
    ::close(fd);
  }
  bool undone = true;
  if (Status committed = commit_staged_files(std::move(staged), ops, undone); !committed) {
    // The marker goes only if the renames were all undone. Otherwise it stays, and
    // `require_untorn_workspace` refuses the next commit. The commit's own error is returned,
    // whatever this removal gives.
    if (undone) (void)ops.remove(marker);
    return fail(std::move(committed).error());
  }
  KW_TRY(ops.remove(marker));
  if (!topology_changed) return std::optional<uint64_t>();
  // `next` is set here, since a topology change enters the branch that fills it. A commit that
  // moved only the search counter has already returned an empty value above.
  return std::optional<uint64_t>(next->topology_generation);
}

}  // namespace kw::storage
