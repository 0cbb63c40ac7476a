// What one update of a versioned search artifact did: published a new version, or kept the
// current one.
#pragma once

#include <cstdint>

#include "storage/search/search_publication.h"

namespace kw::storage {

struct SearchArtifactOutcome {
  PublishedSearch version;  // the new version, or the current one reused
  bool published = false;   // false: the current version was reused
  uint8_t attempts = 0;     // the attempt that published, 1 or 2
};

}  // namespace kw::storage
