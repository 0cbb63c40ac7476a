#pragma once

#include <string_view>

#include "contract/error.h"

namespace kw::storage {

// A file name holds at most 255 bytes, and the longest name made from a stem is a staged
// table, "<stem>.parquet.<6 letters or digits>.tmp" (19 bytes more; its ".bak" copy and a staged
// adjacency file "<stem>.out.csr.<6>.tmp" are no longer).
inline constexpr size_t kMaxFileStemBytes = 255 - 19;

// Labels and relation types become file names; only a plain stem may, so that no name can
// reach outside its table directory: non-empty, at most `kMaxFileStemBytes` bytes, not "." or
// "..", and without "/", "\" or NUL.
bool is_plain_file_stem(std::string_view name);

// The table keys the writer and the adjacency index use for themselves: "_exploratory" (every
// relation type in one edge table), "_untyped" (entities without a label or type) and "_all"
// (the adjacency of every relation type).
bool is_reserved_table_key(std::string_view name);

// A label or relation type given by a user: a plain file stem that is not a reserved key and
// does not begin like a workspace's working files (".kw-stage-").
// `what` names it in the error ("label", "relation type").
Status require_user_table_name(std::string_view name, std::string_view what);

// `is_plain_file_stem` as a check: a storage error naming the refused table key.
Status require_plain_file_stem(std::string_view name);

}  // namespace kw::storage
