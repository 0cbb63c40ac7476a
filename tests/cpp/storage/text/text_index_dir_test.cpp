/*
 * Checks what is read from a text index directory: its size, whether it verifies as the index form
 * or the empty form, and its stored UUIDs. Most tests are tables of cases whose function fills a
 * fresh directory, after which the result or the error text is compared. build_index goes through
 * the real writer, while write_raw_index uses Xapian directly to store documents the writer would
 * not produce. The tests with a DecodedFileCache check that a verification kept there gives the
 * same answer as a new one and is dropped once a file has changed.
 */
#include "storage/text/text_index_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xapian.h>

#include <fstream>
#include <functional>

#include "storage/temp_dir.h"
#include "storage/text/text_format.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/text/text_index_writer.h"
#include "storage/text/text_version_identity.h"

namespace kw::storage::text_index_dir_test {
namespace {

namespace fs = std::filesystem;

// Parent directories are made as needed. The stream is a temporary that closes at the end of the
// statement, so the bytes are in the file before the next step looks at it.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The id sits in the last byte and the rest is zero, so the byte order of these UUIDs is the order
// of their ids.
NodeUuidBytes uuid(uint8_t id) {
  NodeUuidBytes u{};
  u[15] = id;
  return u;
}

// Deliberately usable in any order: the schema is built from the normalised names, as the case
// with {"body", "title", "title"} shows.
const std::vector<std::string> kSelection = {"title", "body"};

// A small built index of two documents.
void build_index(const fs::path& dir) {
  // The rows come as UUID 2, then UUID 1. The writer has to sort them, or verification would
  // report documents out of UUID order. The last member is the source byte count held against the
  // limits.
  TextProjection projection{kSelection,
                            {{uuid(2), {{"title", "Apple pie"}}}, {uuid(1), {{"body", "plain"}}}},
                            10};
  auto built = build_text_index(dir, projection, TextLimits{});
  ASSERT_TRUE(built) << built.error().to_string();
  ASSERT_TRUE(built->has_value());
}

// An index with the expected schema whose documents carry `data` as stored UUIDs.
void write_raw_index(const fs::path& dir, const std::vector<std::string>& data) {
  // Going past the writer keeps the order, the lengths and the duplicates of `data` as given.
  Xapian::WritableDatabase db(dir.string(), Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
  // The schema must be the one verification expects for kSelection. It is compared before the
  // documents are looked at, so any other schema would hide the faults these indexes are made for.
  db.set_metadata(std::string(kTextSchemaMetadataKey),
                  build_text_schema(kSelection, TextLimits{}).value().json);
  for (const auto& d : data) {
    Xapian::Document document;
    document.set_data(d);
    // The same bytes go into the data and the value slot, as in an index from the writer.
    document.add_value(kTextUuidSlot, d);
    // Xapian numbers added documents from 1 upwards, so the order of `data` is the document id
    // order that verification walks.
    db.add_document(document);
  }
  db.commit();
}

// Two entry points measure the same directory in each case. They agree on sizes, on the limit and
// on links, and part only when the root itself is missing, which the end of the test covers.
TEST(TextIndexDirTest, SizeWalk) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    uint64_t limit;
    uint64_t total;        // when `error` is empty
    std::string error;     // the corruption flavour's message
  };
  // Messages in the table that begin with '@' are completed with this prefix and the case's
  // directory, which is not known until the loop runs.
  const std::string engine = "corrupt derived search index at ";
  const Case cases[] = {
      {"empty with no room", [](const fs::path&) {}, 0, 0, ""},
      {"a byte over no room", [](const fs::path& d) { write_file(d / "a", "x"); }, 0, 0,
       "search resource limit exceeded for text_index_bytes: limit 0"},
      {"exactly at the limit",
       [](const fs::path& d) {
         // 3 bytes here and 4 in the subdirectory make 7: the walk goes down into directories, and
         // a total equal to the limit passes.
         write_file(d / "a", "abc");
         write_file(d / "sub" / "b", "defg");
       },
       7, 7, ""},
      {"one over",
       [](const fs::path& d) {
         // The same 7 bytes against a limit of 6.
         write_file(d / "a", "abc");
         write_file(d / "sub" / "b", "defg");
       },
       6, 0, "search resource limit exceeded for text_index_bytes: limit 6"},
      {"a dangling link deep down",
       [](const fs::path& d) {
         fs::create_directories(d / "x" / "y");
         // The target does not exist, so a check that followed the link would find nothing there.
         // The walk has to look at the link itself, at any depth.
         fs::create_symlink("/nowhere", d / "x" / "y" / "l");
       },
       100, 0, "@ index contains a symbolic link"},
      {"a link to a directory",
       [](const fs::path& d) { fs::create_directory_symlink("/tmp", d / "l"); },
       100, 0, "@ index contains a symbolic link"},
  };
  for (const auto& c : cases) {
    const testing::TempDir root;
    const fs::path dir = root.path() / "v";
    fs::create_directories(dir);
    c.make(dir);
    uint64_t total = 0;
    const auto corrupt = measure_text_index_dir(dir, dir, total, c.limit, {});
    const auto io = measure_text_index(dir, c.limit, {});
    if (c.error.empty()) {
      ASSERT_TRUE(corrupt) << c.name << ": " << corrupt.error().to_string();
      EXPECT_EQ(total, c.total) << c.name;
      ASSERT_TRUE(io) << c.name;
      EXPECT_EQ(*io, c.total) << c.name;
      continue;
    }
    ASSERT_FALSE(corrupt) << c.name;
    ASSERT_FALSE(io) << c.name;
    std::string expected = c.error;
    // "@ index contains a symbolic link" becomes "corrupt derived search index at <dir>: Xapian
    // index contains a symbolic link".
    if (expected.front() == '@') expected = engine + dir.string() + ": Xapian" + expected.substr(1);
    EXPECT_EQ(corrupt.error().to_string(), expected) << c.name;
    EXPECT_EQ(io.error().to_string(), expected) << c.name;
  }

  // A root that is not there: corruption of the root, or the step's I/O failure.
  const testing::TempDir root;
  const fs::path gone = root.path() / "gone";
  uint64_t total = 0;
  const auto corrupt = measure_text_index_dir(gone, gone, total, 10, {});
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind(), SearchStorageError::Kind::kCorruptDerivedIndex);
  // The rest of the detail is the system's own wording, so the comparison stops at the colon.
  EXPECT_TRUE(corrupt.error().detail().starts_with("read index directory " + gone.string() + ": "));
  const auto io = measure_text_index(gone, 10, {});
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), SearchStorageError::Kind::kIo);
  EXPECT_EQ(io.error().subject(), "measure text index");
}

// The empty form is a directory with a marker file of exact contents and, at most, a manifest
// beside it. Both must be regular files. Any other entry is named in the error, and a marker that
// differs by a single byte is refused.
TEST(TextIndexDirTest, EmptyForms) {
  const std::string marker(kEmptyTextMarker);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;  // empty: verifies as the empty form
  };
  const std::string unexpected = "empty artifact contains unexpected entry ";
  const Case cases[] = {
      {"marker alone", [&](const fs::path& d) { write_file(d / "empty-text-v1.marker", marker); }, ""},
      {"marker and manifest",
       [&](const fs::path& d) {
         write_file(d / "empty-text-v1.marker", marker);
         write_file(d / "manifest.json", "{}");
       },
       ""},
      {"carriage return",
       [](const fs::path& d) { write_file(d / "empty-text-v1.marker", "knotwright-empty-text-v1\r\n"); },
       "empty text marker has invalid contents"},
      {"no line feed",
       [](const fs::path& d) { write_file(d / "empty-text-v1.marker", "knotwright-empty-text-v1"); },
       "empty text marker has invalid contents"},
      {"longer", [&](const fs::path& d) { write_file(d / "empty-text-v1.marker", marker + "x"); },
       "empty text marker has invalid contents"},
      {"an index file beside it",
       [&](const fs::path& d) {
         write_file(d / "empty-text-v1.marker", marker);
         write_file(d / "iamglass", "");
       },
       unexpected + "iamglass"},
      {"a subdirectory",
       [&](const fs::path& d) {
         write_file(d / "empty-text-v1.marker", marker);
         fs::create_directories(d / "sub");
       },
       unexpected + "sub"},
      {"a linked manifest",
       [&](const fs::path& d) {
         write_file(d / "empty-text-v1.marker", marker);
         // The target lies beside the directory under test, not in it, so the link is the one
         // extra entry the check can meet.
         write_file(d / "../elsewhere", "{}");
         fs::create_symlink(d / "../elsewhere", d / "manifest.json");
       },
       unexpected + "manifest.json"},
      // Never opened for a blocking read, never followed.
      {"a FIFO marker",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "empty-text-v1.marker").c_str(), 0644), 0); },
       unexpected + "empty-text-v1.marker"},
      {"a linked marker",
       [&](const fs::path& d) {
         // The target holds the right contents, so the refusal is due to the link alone.
         write_file(d / "../real", marker);
         fs::create_symlink(d / "../real", d / "empty-text-v1.marker");
       },
       unexpected + "empty-text-v1.marker"},
  };
  for (const auto& c : cases) {
    const testing::TempDir root;
    const fs::path dir = root.path() / "v";
    fs::create_directories(dir);
    c.make(dir);
    // The selection and the limits play no part in the empty form.
    TextLimits tight;
    // A limit of zero would refuse even the marker's own bytes if they were counted.
    tight.text_index_bytes = 0;
    // The writer refuses this property name, so a pass shows that the selection is not validated
    // for the empty form.
    const std::vector<std::string> invalid = {"node_uuid"};
    const auto r = verify_text_index_dir(dir, invalid, tight, {});
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, TextArtifactForm::kEmpty);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(),
                "corrupt derived search index at " + dir.string() + ": " + c.reason)
          << c.name;
    }
  }
}

// The cases also fix the order of the checks: the schema comes before the document count, so an
// index with no documents and another schema reports the schema. Keep that order when changing
// verification, since callers see the first fault found.
TEST(TextIndexDirTest, IndexForms) {
  const std::string prefix = "corrupt derived search index at ";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> selection;
    TextLimits limits;
    std::string reason;  // empty: verifies; "*" prefix: the reason begins with the rest
    // The default suits all cases but the document bound, which is an exhausted resource and not a
    // corrupt index.
    SearchStorageError::Kind kind = SearchStorageError::Kind::kCorruptDerivedIndex;
  };
  // build_index stores two documents, so a bound of 2 passes and a bound of 1 is refused.
  auto limited = [](uint64_t documents) {
    TextLimits l;
    l.text_documents = documents;
    return l;
  };
  // Another order and a repeated name; normalising gives the same schema as kSelection.
  const std::vector<std::string> same = {"body", "title", "title"};
  // Without title the expected schema differs from the stored one, though the index itself is
  // sound.
  const std::vector<std::string> fewer = {"body"};
  const Case cases[] = {
      {"built", build_index, kSelection, {}, ""},
      {"the same normalised selection", build_index, same, {}, ""},
      {"documents at the bound", build_index, kSelection, limited(2), ""},
      {"documents over the bound", build_index, kSelection, limited(1),
       "search resource limit exceeded for text_documents: limit 1",
       SearchStorageError::Kind::kResourceExhausted},
      {"other schema", build_index, fewer, {}, "Xapian schema or analyzer contract mismatch"},
      // The stub a backend probe would follow elsewhere is just another file here.
      {"a stub beside the index",
       [](const fs::path& d) {
         build_index(d);
         write_file(d / "XAPIANDB", "remote tcp 127.0.0.1 1\n");
       },
       kSelection, {}, ""},
      {"a stub alone",
       [](const fs::path& d) { write_file(d / "XAPIANDB", "auto /etc\n"); },
       kSelection, {}, "*open Xapian index: "},
      {"a link",
       [](const fs::path& d) {
         build_index(d);
         fs::create_symlink("/etc/passwd", d / "extra");
       },
       kSelection, {}, "Xapian index contains a symbolic link"},
      {"a truncated table",
       [](const fs::path& d) {
         build_index(d);
         // Which check notices the damage first is left open. A reason of "*" with nothing after
         // it accepts any detail, so just the error kind and the path are pinned.
         ASSERT_EQ(::truncate((d / "docdata.glass").c_str(), 10), 0);
       },
       kSelection, {}, "*"},
      {"no document", [](const fs::path& d) { write_raw_index(d, {}); }, kSelection, {},
       "Xapian index contains no documents"},
      {"no document and another schema", [](const fs::path& d) { write_raw_index(d, {}); }, fewer, {},
       "Xapian schema or analyzer contract mismatch"},
      {"a duplicate UUID",
       [](const fs::path& d) { write_raw_index(d, {std::string(16, 'a'), std::string(16, 'a')}); },
       kSelection, {}, "Xapian index contains duplicate UUIDs"},
      {"UUIDs out of order",
       [](const fs::path& d) {
         // The two UUIDs differ in their last byte alone, with b stored before a.
         write_raw_index(d, {std::string(15, 'a') + "b", std::string(16, 'a')});
       },
       kSelection, {}, "Xapian index documents are not in UUID order"},
      {"a duplicate after another UUID",
       [](const fs::path& d) {
         // The third UUID repeats the first but follows a greater one, so it is reported as out of
         // order. The duplicate message is for equal neighbours.
         write_raw_index(d, {std::string(16, 'a'), std::string(16, 'b'), std::string(16, 'a')});
       },
       kSelection, {}, "Xapian index documents are not in UUID order"},
      {"UUIDs a byte apart",
       [](const fs::path& d) {
         // A rise in the last byte is enough: the comparison covers all 16 bytes.
         write_raw_index(d, {std::string(16, 'a'), std::string(15, 'a') + "b"});
       },
       kSelection, {}, ""},
      {"a 15-byte UUID", [](const fs::path& d) { write_raw_index(d, {std::string(15, 'a')}); },
       kSelection, {}, "stored UUID is not 16 bytes"},
      {"a 17-byte UUID", [](const fs::path& d) { write_raw_index(d, {std::string(17, 'a')}); },
       kSelection, {}, "stored UUID is not 16 bytes"},
      {"no UUID", [](const fs::path& d) { write_raw_index(d, {""}); }, kSelection, {},
       "stored document omits UUID bytes"},
  };
  for (const auto& c : cases) {
    const testing::TempDir root;
    const fs::path dir = root.path() / "v";
    fs::create_directories(dir);
    c.make(dir);
    const auto r = verify_text_index_dir(dir, c.selection, c.limits, {});
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, TextArtifactForm::kIndex);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    // An error of another kind is not about a corrupt directory, so its text carries no prefix or
    // path and is compared whole.
    if (c.kind != SearchStorageError::Kind::kCorruptDerivedIndex) {
      EXPECT_EQ(r.error().to_string(), c.reason) << c.name;
    } else if (c.reason.front() == '*') {
      // The part after '*' must begin the detail; what follows it is Xapian's wording and may
      // vary.
      EXPECT_EQ(r.error().path(), dir) << c.name;
      EXPECT_TRUE(r.error().detail().starts_with(c.reason.substr(1))) << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string(), prefix + dir.string() + ": " + c.reason) << c.name;
    }
  }

  // A directory that is not there fails in the size walk, not as a missing artifact.
  const testing::TempDir root;
  const auto gone = verify_text_index_dir(root.path() / "gone", kSelection, {}, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), SearchStorageError::Kind::kCorruptDerivedIndex);
}

// A build's verification stands for the version it was renamed to only while every file is the
// one checked; the published manifest is the one file allowed to appear.
// A walk the caller just made stands for the lookups verification makes of its own: either form
// verifies, or fails, as it does without one, with and without a cache.
TEST(TextIndexDirTest, VerifiedFromTheCallersWalk) {
  const std::string marker(kEmptyTextMarker);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"index", [](const fs::path& d) { build_index(d); }},
      {"empty form", [&](const fs::path& d) { write_file(d / "empty-text-v1.marker", marker); }},
      {"bad marker",
       [](const fs::path& d) { write_file(d / "empty-text-v1.marker", "knotwright-empty"); }},
      {"index beside a marker",
       [&](const fs::path& d) {
         build_index(d);
         write_file(d / "empty-text-v1.marker", marker);
       }},
  };
  // Turns an error, the empty form and an index into text, such as "index of 2", so that one
  // comparison covers all three outcomes, including the exact error message.
  auto outcome = [](const SearchResult<std::optional<CheckedTextIndex>>& r) -> std::string {
    if (!r) return r.error().to_string();
    if (!*r) return "empty";
    return "index of " + std::to_string((*r)->documents);
  };
  for (const auto& c : cases) {
    for (const bool cached : {false, true}) {
      const testing::TempDir root;
      const fs::path dir = root.path() / "v";
      fs::create_directories(dir);
      c.make(dir);
      // A new cache for each run, so nothing kept for another case or for the run without a cache
      // can answer here.
      DecodedFileCache cache(16 << 20);
      DecodedFileCache* used = cached ? &cache : nullptr;
      // The reference outcome, reached without a walk from the caller.
      const auto plain = open_verified_text_artifact(dir, kSelection, TextLimits{}, used);
      // Nothing touches the directory after this, so the identities still describe it in both
      // rounds. Identities taken before a change would describe other files.
      const auto identities = text_version_identities(dir);
      ASSERT_TRUE(identities) << c.name;
      // Twice: the second finds the verification the first kept.
      for (int round = 0; round < 2; ++round) {
        const auto walked =
            open_verified_text_artifact(dir, kSelection, TextLimits{}, used, &*identities);
        EXPECT_EQ(outcome(walked), outcome(plain)) << c.name << " cached " << cached;
      }
    }
  }
}

// Follows the steps of a publication: build, check, note the files checked, rename, add the
// manifest. The case's change comes next, and the verification may be carried to the new path only
// if the noted files are still the ones there.
TEST(TextIndexDirTest, VerificationCarriedAcrossTheRename) {
  // Returns the first table file in directory order, which is unspecified; any table serves these
  // cases. The path is empty if there is none.
  const auto some_table_file = [](const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".glass") return entry.path();
    }
    return fs::path();
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;  // after the rename and the manifest
    bool carried;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, true},
      {"file replaced", [&](const fs::path& v) {
         const fs::path table = some_table_file(v);
         fs::copy_file(table, v / "copy");
         // The bytes and the name stay the same but the file is a new one, so comparing names and
         // sizes would not notice the replacement.
         fs::rename(v / "copy", table);
       }, false},
      {"file touched", [&](const fs::path& v) {
         const fs::path table = some_table_file(v);
         // Leaves the access time alone and sets the modification time to 12345 seconds after the
         // epoch. The contents do not change.
         const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, table.c_str(), times, 0), 0);
       }, false},
      {"file added", [](const fs::path& v) { write_file(v / "extra", "x"); }, false},
      {"file removed", [&](const fs::path& v) { fs::remove(some_table_file(v)); }, false},
  };
  const testing::TempDir root;
  // One root serves all cases because the case name is part of both directory names.
  for (const auto& c : cases) {
    const fs::path build = root.path() / (c.name + " build");
    const fs::path version = root.path() / (c.name + " version");
    build_index(build);
    auto checked = open_checked_text_index(build, kSelection, TextLimits{}, {});
    ASSERT_TRUE(checked) << c.name << ": " << checked.error().to_string();
    // Must be taken while the build directory still has its old name and before anything is added
    // to it; this list is what the renamed version is compared with.
    const auto files = verified_text_files(build, *checked);
    ASSERT_TRUE(files) << c.name;
    fs::rename(build, version);
    write_file(version / "manifest.json", "{}");
    c.change(version);
    // Starts empty for each case, so an entry found below can only come from the carry.
    DecodedFileCache cache(1 << 20);
    carry_text_verification(*files, build, version, kSelection, TextLimits{}, &cache);
    // The key joins the version's new path, the selection and the limits, so all three must match
    // those given to the carry.
    const auto kept =
        cache.find_derived(verified_text_version_key(version, kSelection, TextLimits{}));
    EXPECT_EQ(kept != nullptr, c.carried) << c.name;
    if (c.carried) {
      // What a verification of the version itself finds, the cached one answers.
      auto again = open_checked_text_index(version, kSelection, TextLimits{}, {}, &cache);
      ASSERT_TRUE(again) << c.name << ": " << again.error().to_string();
      EXPECT_EQ(again->documents, 2u) << c.name;
      EXPECT_EQ(again->table, checked->table) << c.name;
    }
  }
}

// Reading the stored UUIDs by runs on several threads finds what one thread finds, and the first
// fault in id order whichever run meets it.
TEST(TextIndexDirTest, StoredUuidsReadByRuns) {
  const auto stored = [](uint8_t id) {
    return std::string(reinterpret_cast<const char*>(uuid(id).data()), 16);
  };
  std::vector<std::string> sound;
  // Eleven UUIDs with ids 1 to 11, stored as documents 1 to 11.
  for (uint8_t i = 1; i <= 11; ++i) sound.push_back(stored(i));
  std::vector<std::string> faulty = sound;
  // Position 6, document 7, is a byte short, and position 9, document 10, has no bytes at all.
  // With several threads the later fault may be met first, but the one at position 6 must be
  // reported.
  faulty[6] = faulty[6].substr(0, 15);
  faulty[9] = "";
  struct Case {
    std::string name;
    std::vector<std::string> data;
    size_t read;        // UUIDs before the fault, or all
    std::string fault;  // empty: none
  };
  const Case cases[] = {
      {"sound", sound, 11, ""},
      {"two faults", faulty, 6, "stored UUID is not 16 bytes"},
  };
  const testing::TempDir root;
  for (const auto& c : cases) {
    const fs::path dir = root.path() / c.name;
    write_raw_index(dir, c.data);
    std::vector<Xapian::docid> ids;
    for (Xapian::docid id = 1; id <= c.data.size(); ++id) ids.push_back(id);
    // One thread is the plain reading, 2 to 4 split 11 ids unevenly, and 20 is more threads than
    // there are ids.
    for (const size_t threads : {1, 2, 3, 4, 20}) {
      const auto read = read_stored_node_uuids(dir, ids, threads);
      // In the faulty case 6 UUIDs come back, those at positions 0 to 5. Sound ones after the
      // fault, read by another run, must not appear.
      ASSERT_EQ(read.uuids.size(), c.read) << c.name << " " << threads;
      for (size_t i = 0; i < read.uuids.size(); ++i) {
        // Position i holds id i + 1, so this also shows that the runs are joined in id order.
        EXPECT_EQ(read.uuids[i], uuid(static_cast<uint8_t>(i + 1))) << c.name << " " << threads;
      }
      ASSERT_EQ(read.fault.has_value(), !c.fault.empty()) << c.name << " " << threads;
      if (read.fault) {
        // The fault's position counts from zero, so it equals the number of UUIDs before it: 6.
        EXPECT_EQ(read.fault->first, c.read) << c.name << " " << threads;
        // The message may have other text around the reason, so it is searched for and not
        // compared whole.
        EXPECT_NE(read.fault->second.to_string().find(c.fault), std::string::npos)
            << c.name << " " << threads << ": " << read.fault->second.to_string();
      }
    }
  }
}

}  // namespace
}  // namespace kw::storage::text_index_dir_test
