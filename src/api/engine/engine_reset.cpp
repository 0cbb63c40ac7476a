/*
 * Changes a live engine in place, publishing no generation. Clearing empties the workspace files
 * and then the state held in memory about them, all under one write slot. Loading an ontology
 * compiles the file first and swaps it in last, through the same install step that opening an
 * engine uses.
 */
#include "api/engine/engine_reset.h"

#include <optional>
#include <system_error>
#include <vector>

#include "ontology/compile.h"
#include "ontology/load_document.h"

namespace kw::api {

namespace fs = std::filesystem;

namespace {

// Empties the directory, keeping it; every entry is tried and the first failure is kept.
std::optional<KwError> empty_directory(const fs::path& dir) {
  std::optional<KwError> first;
  const auto keep = [&](KwError error) {
    if (!first) first = std::move(error);
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return KwError::system(ec, "failed to read in-memory project: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      keep(KwError::system(ec, "failed to inspect in-memory project entry: " + ec.message()));
      break;
    }
    const fs::path entry = it->path();
    const auto status = it->symlink_status(ec);
    if (ec) {
      keep(KwError::system(ec, "failed to inspect in-memory project entry: " + ec.message()));
      continue;
    }
    // The status is that of the entry itself, so a link to a directory goes to the plain remove
    // and its target stays untouched.
    if (fs::is_directory(status)) {
      fs::remove_all(entry, ec);
    } else {
      fs::remove(entry, ec);
    }
    if (ec) {
      keep(KwError::system(ec, "failed to remove in-memory project entry " + entry.string() + ": " +
                            ec.message()));
    }
  }
  return first;
}

}  // namespace

Status clear(const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(const auto slot, acquire_write_slot(engine.write_coordinator));
  if (engine.path) {
    return fail(KwError::storage("clear is supported only for in-memory KnotWright instances"));
  }
  // Held back until the end: some entries may already be gone, so the catalog, procedures and
  // adjacency must be reset even when others could not be removed.
  const std::optional<KwError> failure = empty_directory(engine.graph_workspace_path);
  {
    KW_ASSIGN_OR_RETURN(auto catalog,
                        api::lock_runtime_catalog(*engine.runtime_catalog, "runtime catalog lock"));
    *catalog = ir::RuntimeCatalog();
  }
  {
    KW_ASSIGN_OR_RETURN(auto procedures, engine.procedures->lock("procedure registry lock"));
    procedures->clear();
  }
  // Comes after the files are emptied, so an adjacency state loaded while they were going is not
  // reused.
  engine.adjacency->invalidate();
  if (failure) return fail(*failure);
  return ok();
}

Status load_ontology(KnotWright& engine, const std::string& path) {
  auto document = ontology::load_ontology_document(path);
  if (!document) return fail(ontology::load_error(document.error()));
  auto compiled = ontology::compile_ontology(*document);
  if (!compiled) return fail(ontology::compile_error(compiled.error()));
  // Read before the install below replaces it. A strict engine stays strict.
  const ir::OntologyMode mode = engine.live_ontology.mode == ir::OntologyMode::kExploratory
                                    ? ir::OntologyMode::kAdvisory
                                    : engine.live_ontology.mode;
  // Reached only once the document has both loaded and compiled, so a bad file leaves the engine's
  // ontology as it was.
  install_live_ontology(engine, {ontology::share_ontology_handle(std::move(*compiled)), mode,
                                 std::move(*document)});
  return ok();
}

void install_live_ontology(KnotWright& engine, storage::WorkspaceOntologyState state) {
  engine.live_ontology = std::move(state);
  // Built after the state is moved in, since it takes the new mode. A clone made earlier keeps the
  // adjacency it shares.
  engine.adjacency =
      std::make_shared<EngineAdjacency>(engine.graph_workspace_path, engine.live_ontology.mode);
}

}  // namespace kw::api
