#pragma once

#include "ontology/ontology_doc.h"

namespace kw::storage {

// The ontology owns the property declarations; the table schemas read them under these names.
using PropertyValueType = kw::ontology::PropertyValueType;
using PropertyDef = kw::ontology::PropertyDef;

}  // namespace kw::storage
