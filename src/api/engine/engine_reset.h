// Changes to a live engine that publish nothing: emptying an in-memory engine and loading an
// ontology file for binding and lowering.
#pragma once

#include <string>

#include "api/engine/engine.h"

namespace kw::api {

// Only in-memory engines; holds the write slot throughout.
Status clear(const KnotWright& engine);

// Needs the record to itself; an exploratory engine becomes advisory.
Status load_ontology(KnotWright& engine, const std::string& path);

}  // namespace kw::api
