// What a checkpoint holds of the embedding spaces beside its graph, in checkpoints/<checkpoint
// uuid>.spaces.json: each space's active generation and the alias catalog as they were when it
// was taken. A revert takes the spaces back from it alone; a checkpoint without one leaves the
// spaces as they are.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "storage/records/embedding_catalog.h"

namespace kw::storage {

struct CheckpointSpaces {
  // The active generation by compatibility id. A space whose active generation could not be read
  // has no entry: the revert treats it as one the checkpoint did not hold.
  std::map<Sha256Digest, Sha256Digest> active;
  // None: the catalog could not be read, and a revert leaves the aliases as they are.
  std::optional<EmbeddingCatalog> catalog;

  bool operator==(const CheckpointSpaces&) const = default;
};

std::filesystem::path checkpoint_spaces_path(const std::filesystem::path& checkpoints_dir,
                                             const Uuid& checkpoint_uuid);

// The project's spaces as they are now; none when embeddings/spaces cannot be listed.
std::optional<CheckpointSpaces> read_current_spaces(const std::filesystem::path& root);

std::string encode_checkpoint_spaces(const CheckpointSpaces& spaces);
Result<CheckpointSpaces> decode_checkpoint_spaces(std::string_view bytes);

// Written and flushed, directory included, before the registry names the checkpoint: a
// checkpoint this build made always has its record.
Status write_checkpoint_spaces(const std::filesystem::path& checkpoints_dir,
                               const Uuid& checkpoint_uuid, const CheckpointSpaces& spaces);
// Under the checkpoint mutation locks: the records, and the temporaries of records, of no active
// checkpoint go (a create killed before its registry commit, a delete killed before the removal).
void sweep_checkpoint_spaces(const std::filesystem::path& checkpoints_dir,
                             const std::vector<Uuid>& active);
// None when the checkpoint has no record. A record that is not in its canonical form fails.
Result<std::optional<CheckpointSpaces>> read_checkpoint_spaces(
    const std::filesystem::path& checkpoints_dir, const Uuid& checkpoint_uuid);

// After a revert published the checkpoint's graph, the spaces and aliases go back to what the
// record holds, as far as each still can (restore_space_to_checkpoint); a space the checkpoint
// did not hold stays, marked. Aliases bound since to spaces that still exist stay. Each step is
// one atomic file: a kill part way leaves every space either as the revert found it or as it
// leaves it, and a publication of a space mends it either way.
// Only a space whose active generation is still the one `serving` names for it is touched.
void restore_checkpoint_spaces(const std::filesystem::path& root,
                               const CheckpointSpaces& recorded,
                               const std::map<Sha256Digest, Sha256Digest>& serving,
                               const std::filesystem::path& graph_workspace);

}  // namespace kw::storage
