// Changes to a live engine that publish nothing: emptying an in-memory engine and loading an
// ontology file for binding and lowering.
#pragma once

#include <string>

#include "api/engine/engine.h"
#include "storage/workspace/workspace_ontology.h"

namespace kw::api {

// Only in-memory engines; holds the write slot throughout.
Status clear(const KnotWright& engine);

// Needs the record to itself; an exploratory engine becomes advisory.
Status load_ontology(KnotWright& engine, const std::string& path);

// The live ontology, replaced whole: the state's handle, document and mode, and an adjacency in
// that mode. Opening, loading, adopting and clearing all install through it.
void install_live_ontology(KnotWright& engine, storage::WorkspaceOntologyState state);

}  // namespace kw::api
