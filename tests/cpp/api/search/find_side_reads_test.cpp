// The first find of a label reads its channels' files side by side; what any of those reads meets
// is still the error the reads one after another report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/embeddings/embedding_publication.h"
#include "api/query/statement_entry.h"
#include "api/search/find_verb.h"
#include "storage/project/file_io.h"
#include "storage/temp_dir.h"

namespace kw::api::find_side_reads_test {
namespace {

namespace fs = std::filesystem;

NodeSelector doc_titled(std::string title) {
  return NodePropertySelector{"Doc", "title", ir::LiteralValue::Str{std::move(title)}};
}

KnotWright open_project(const fs::path& root) {
  auto engine = KnotWright::open_with_defaults(root.string());
  EXPECT_TRUE(engine) << engine.error().to_string();
  return std::move(*engine);
}

void make_project(const fs::path& root) {
  const auto engine = open_project(root);
  ASSERT_TRUE(execute(engine, "CREATE (:Doc {title: 'apple crumble'}), "
                              "(:Doc {title: 'pear crumble'}), (:Doc {title: 'plum'}), "
                              "(:Movie {title: 'crumble', year: 1984})"));
  CallerEmbeddingRequest request;
  request.name = "docs";
  request.dimensions = 3;
  request.source_projection = JsonValue::object({{"by", "test"}});
  request.rows = {{doc_titled("apple crumble"), {1.0f, 0.0f, 0.0f}},
                  {doc_titled("pear crumble"), {0.0f, 1.0f, 0.0f}},
                  {doc_titled("plum"), {0.5f, 0.5f, 0.0f}}};
  const auto published = publish_caller_embeddings(engine, request);
  ASSERT_TRUE(published) << published.error().to_string();
}

fs::path vectors_file(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == "vectors.parquet") return entry.path();
  }
  ADD_FAILURE() << "no vectors file under " << root;
  return {};
}

void flip_middle_byte(const fs::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  const auto size = static_cast<std::streamoff>(fs::file_size(file));
  f.seekg(size / 2);
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x40);
  f.seekp(size / 2);
  f.write(&c, 1);
}

void overwrite(const fs::path& file) {
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f << "PAR1 not a table PAR1";
}

std::string outcome(const Result<FindOutcome>& found) {
  if (!found) return found.error().to_string();
  std::string out = "rows:";
  const auto uuids = found->batch->GetColumnByName("node_uuid");
  const auto scores = found->batch->GetColumnByName("score");
  for (int64_t i = 0; i < found->batch->num_rows(); ++i) {
    out += " " + uuids->GetScalar(i).ValueOrDie()->ToString() + "=" +
           scores->GetScalar(i).ValueOrDie()->ToString();
  }
  return out;
}

FindCall find_call(bool text, bool vector) {
  FindCall call;
  call.request.label = "Doc";
  if (text) call.request.query = "crumble";
  if (vector) {
    call.request.vector = std::vector<float>{1.0f, 0.0f, 0.0f};
    call.request.space = "docs";
  }
  call.request.limit = 3;
  return call;
}

// Faults in the files the channels, the vector verification and the result rows read, alone and
// together, in a hybrid and a vector find; each first find against the same find with a hook
// installed, under which every read runs on the calling thread, one after another. Where another
// engine verified the vectors file before, its flipped byte must still fail the find, and the
// faults of the graph's files are met beside the verification of a file kept unchanged.
TEST(FindSideReadsTest, FaultsReportedInTheSequentialOrder) {
  struct Fault {
    std::string name;
    bool vectors;
    bool nodes;
    bool properties;
    std::string error;  // part of the error; empty: rows
  };
  const std::vector<Fault> faults = {
      {"none", false, false, false, ""},
      {"vectors file", true, false, false,
       "vector file fingerprint does not match generation manifest"},
      {"node table", false, true, false, "search source snapshot failed: Invalid"},
      {"property table", false, false, true, "_untyped"},
      {"vectors file and node table", true, true, false, ""},
      {"vectors file and property table", true, false, true, ""},
      {"node and property tables", false, true, true, ""},
  };
  struct Form {
    std::string name;
    bool text;
    bool vector;
  };
  const std::vector<Form> forms = {{"hybrid", true, true}, {"vector", false, true}};
  for (const bool verified_before : {false, true}) {
    for (const auto& fault : faults) {
      for (const auto& form : forms) {
        SCOPED_TRACE(fault.name + ", " + form.name +
                     (verified_before ? ", verified before" : ", first verification"));
        storage::testing::TempDir dir;
        make_project(dir.path());
        if (verified_before) {
          const auto other = open_project(dir.path());
          ASSERT_TRUE(execute_find(other, find_call(true, true)));
        }
        if (fault.vectors) flip_middle_byte(vectors_file(dir.path()));
        // Side by side first, then one after another: each engine its own workspace.
        std::vector<std::string> seen;
        for (const bool sequential : {false, true}) {
          const auto engine = open_project(dir.path());
          const fs::path& workspace = engine.graph_workspace_path;
          if (fault.nodes) overwrite(workspace / "topology" / "nodes.parquet");
          if (fault.properties) overwrite(workspace / "properties" / "_untyped.parquet");
          std::optional<storage::ScopedIoFaultHook> hook;
          if (sequential) {
            hook.emplace([](std::string_view, const fs::path&) -> std::optional<storage::IoError> {
              return std::nullopt;
            });
          }
          std::string found = outcome(execute_find(engine, find_call(form.text, form.vector)));
          for (size_t at; (at = found.find(workspace.string())) != std::string::npos;) {
            found.replace(at, workspace.string().size(), "<workspace>");
          }
          seen.push_back(std::move(found));
        }
        EXPECT_EQ(seen[0], seen[1]);
        const bool faulty = fault.vectors || fault.nodes || fault.properties;
        EXPECT_EQ(seen[0].rfind("rows:", 0) == 0, !faulty) << seen[0];
        if (!fault.error.empty()) {
          EXPECT_NE(seen[0].find(fault.error), std::string::npos) << seen[0];
        }
      }
    }
  }
}

}  // namespace
}  // namespace kw::api::find_side_reads_test
