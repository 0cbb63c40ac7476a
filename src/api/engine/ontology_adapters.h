// The compiled ontology seen through the questions the binder and the storage catalog ask.
#pragma once

#include <memory>

#include "ir/binder/ontology_lookup.h"
#include "ir/ids.h"
#include "ontology/ontology_handle.h"
#include "storage/catalog/graph_catalog.h"

namespace kw::api {

// None without a handle; the adapter shares the handle.
std::shared_ptr<const ir::binder::OntologyLookup> ontology_lookup(
    const ontology::SharedOntologyHandle& handle);

// What every write road checks its staged values with: the lookup in strict mode, none in the
// other modes (or without an ontology).
std::shared_ptr<const ir::binder::OntologyLookup> strict_ontology_lookup(
    ir::OntologyMode mode, const ontology::SharedOntologyHandle& handle);

// The declared relation types and the entity types with the properties each declares itself.
storage::CatalogOntology catalog_ontology(const ontology::OntologyHandle& handle);

}  // namespace kw::api
