/*
 * Looks up a project's embedding spaces by alias or identity and changes the catalog of aliases
 * that names them. Reads join the catalog with the space directories under the embedding root by
 * compatibility identity: listings enumerate the spaces, while a call on one name reads just the
 * directory it leads to. Changes hand the storage layer a commit callback, which publishes a
 * project generation before the catalog is written. Nothing is cached between calls, so a
 * description returned after a change comes from a fresh read. Storage errors become KwError on
 * the way out, except inside alias_binding_commit, whose callback keeps to storage errors for the
 * publication that runs it.
 */
#include "api/embeddings/embedding_spaces.h"

#include <algorithm>
#include <map>
#include <set>
#include <type_traits>

#include "api/write/graph_publication.h"
#include "storage/embeddings/embedding_publication.h"
#include "storage/records/embedding_text.h"
#include "storage/records/search_storage_error.h"

namespace kw::api {

namespace {

// Carries a storage result over to the API's result type, converting the error on failure. The
// void case has its own branch because there is no value to move out.
template <typename T>
Result<T> from_search(storage::SearchResult<T> r) {
  if (!r) return fail(storage::search_storage_error_to_api(r.error()));
  if constexpr (std::is_void_v<T>) {
    return ok();
  } else {
    return std::move(*r);
  }
}

// The two halves come from separate reads and need not agree: an alias may name a space that was
// not enumerated, and a space may have no alias. Code that joins them has to accept both.
struct CatalogView {
  storage::EmbeddingCatalog catalog;
  storage::EmbeddingSpaceEnumeration spaces;
};

// Past the listing's bound the call cannot be answered, but the spaces can still be removed one
// by one: the refusal says how many there are and how, counting those no alias names.
KwError too_many_spaces_error(const std::filesystem::path& root,
                              const storage::EmbeddingCatalog& catalog, uint64_t limit) {
  const auto spaces = storage::count_embedding_space_dirs(root);
  // Several aliases may name one space, so distinct identities are collected before counting. With
  // directories X, Y and Z and aliases a and b both on X, the set is {X} and two spaces are
  // unnamed; subtracting the number of aliases would give one.
  std::set<Sha256Digest> aliased;
  for (const auto& [name, id] : catalog.spaces) aliased.insert(id);
  uint64_t unnamed = 0;
  for (const auto& id : spaces) unnamed += aliased.contains(id) ? 0 : 1;
  return KwError::api(
      ApiErrorCode::kResourceLimit,
      "the project holds " + std::to_string(spaces.size()) +
          " embedding spaces, more than the " + std::to_string(limit) +
          " embedding_spaces() lists; " + std::to_string(unnamed) +
          " of them no alias names. Remove those: each is the directory named by its "
          "compatibility id under " +
          (root / "embeddings" / "spaces").string() +
          "; bind_embedding_space_alias(name, compatibility_id, replace=True) names one, and "
          "delete_embedding_space(name) deletes it with its files");
}

// A damaged space fails the whole listing; the error names the space by its aliases, which is
// how the caller knows it, and otherwise says that none names it (its path is in the error).
KwError damaged_space_error(const std::filesystem::path& root,
                            const storage::EmbeddingCatalog& catalog,
                            const storage::SearchStorageError& error) {
  // Converted up front because it is also the answer whenever the path does not lead to a space.
  KwError e = storage::search_storage_error_to_api(error);
  const auto spaces = (root / "embeddings" / "spaces").lexically_normal();
  // The first component below the spaces directory is the space's own directory, so a path ending
  // in spaces/<id>/space.json gives <id>. The comparison is on the text of the paths alone. A path
  // elsewhere gives an empty result or one starting with "..", which is no digest, and the error
  // then goes back unchanged.
  const auto within = error.path().lexically_normal().lexically_relative(spaces);
  if (within.empty() || within.begin() == within.end()) return e;
  const std::string dir = within.begin()->string();
  const auto id = parse_digest_hex(dir);
  if (!id || !is_digest_hex(dir)) return e;
  std::string named;
  for (const auto& [alias, target] : catalog.spaces) {
    if (target != *id) continue;
    // The first alias opens the quote and later ones bring the separator, so a and b come out as
    // "a", "b".
    named += (named.empty() ? "\"" : ", \"") + alias + "\"";
  }
  std::string text = named.empty() ? "embedding space " + dir + ", which no alias names, is damaged: "
                                   : "embedding space " + named + " is damaged: ";
  text += e.message();
  // The error is rebuilt to carry the longer text but keeps its kind, so a caller that branches on
  // the kind sees no difference. A kind without a case here returns the original error, without
  // the space's name.
  switch (e.kind()) {
    case KwError::Kind::kExecution: return KwError::execution(std::move(text));
    case KwError::Kind::kValidation: return KwError::validation(std::move(text));
    case KwError::Kind::kLifecycle: return KwError::lifecycle(std::move(text));
    case KwError::Kind::kStorage: return KwError::storage(std::move(text));
    default: return e;
  }
}

Result<CatalogView> read_catalog_view(const KnotWright& engine) {
  const auto root = embedding_root(engine);
  CatalogView view;
  // The catalog is read before the spaces because both refusals below need it to tell which
  // aliases name a space.
  KW_ASSIGN_OR_RETURN(view.catalog, from_search(storage::read_embedding_catalog_checked(
                                        root, engine_catalog_limits())));
  const auto limits = engine_discovery_limits();
  auto spaces = storage::enumerate_embedding_spaces(root, limits);
  // Only the bound on the number of spaces gets the counting message. A resource limit on another
  // subject goes on to the next return like other enumeration errors.
  if (!spaces && spaces.error().kind() == storage::SearchStorageError::Kind::kResourceExhausted &&
      spaces.error().subject() == "embedding_spaces") {
    return fail(too_many_spaces_error(root, view.catalog, limits.discovery.max_spaces));
  }
  if (!spaces) return fail(damaged_space_error(root, view.catalog, spaces.error()));
  view.spaces = std::move(*spaces);
  return view;
}

// Callers go on with the returned string, not with the text they passed in.
Result<std::string> display_name(std::string_view name) {
  return from_search(storage::validate_embedding_display_name(name));
}

// Both the parse and the spelling check must pass, so an identity is accepted only in the form
// that also names its directory.
Result<Sha256Digest> parse_identity(std::string_view text) {
  auto digest = parse_digest_hex(text);
  if (!digest || !is_digest_hex(text)) {
    return fail(storage::search_storage_error_to_api(storage::SearchStorageError::invalid_selector(
        "embedding digest", "must be exactly 64 lowercase hexadecimal digits")));
  }
  return *digest;
}

// A catalog change becomes a new project generation, so a checkpoint or another engine sees the
// project as it was when the alias moved. The generation is published first, under the catalog
// lock, and the catalog written only once it is: a refused publication leaves the catalog as it
// was, and a kill between the two leaves a generation that changed nothing.
template <typename Change>
auto with_published_change(const KnotWright& engine, Change&& change)
    -> Result<typename std::invoke_result_t<Change, const storage::CatalogCommit&>::value_type> {
  // The commit can hand storage nothing but a storage error, so the engine's own error is kept
  // here while a placeholder makes the storage call stop. A change that returns without calling
  // the commit publishes nothing.
  std::optional<KwError> refused;
  const storage::CatalogCommit commit = [&]() -> storage::SearchResult<void> {
    if (auto published = publish_graph_workspace(engine); !published) {
      refused = published.error();
      return storage::search_fail(storage::SearchStorageError::build("catalog change refused"));
    }
    return {};
  };
  auto changed = change(commit);
  // Tested before the result of the change, which in this case holds only the placeholder error.
  if (refused) return fail(std::move(*refused));
  return from_search(std::move(changed));
}

// Any state other than absent is worded as a missing space.json, so callers must rule out listed
// and deleting spaces first.
KwError undiscoverable_alias_error(std::string_view alias, const std::filesystem::path& space_dir,
                                   storage::EmbeddingSpaceLookup::State state) {
  const bool missing_dir = state == storage::EmbeddingSpaceLookup::State::kAbsent;
  return KwError::storage(
      "embedding alias \"" + std::string(alias) +
      "\" targets an undiscoverable compatibility identity: " +
      (missing_dir ? "no space directory at " + space_dir.string()
                   : "no space.json in " + space_dir.string() + "; its files are kept"));
}

}  // namespace

// An engine without a project path must have its in-memory root set, since it is dereferenced
// unchecked here.
std::filesystem::path embedding_root(const KnotWright& engine) {
  if (engine.path) return *engine.path;
  return engine.in_memory_root->path();
}

// Catalog reads and changes here all take their limits from this function, so an alias is written
// and read back under the same bounds.
storage::CatalogLimits engine_catalog_limits() { return storage::CatalogLimits{}; }

storage::SpaceDiscoveryLimits engine_discovery_limits() { return storage::SpaceDiscoveryLimits{}; }

std::vector<ListedEmbeddingSpace> name_listed_spaces(
    const storage::EmbeddingCatalog& catalog, const storage::EmbeddingSpaceEnumeration& spaces) {
  std::vector<ListedEmbeddingSpace> out(spaces.lineages.size());
  // The enumeration is sorted by identity: each alias finds its space by a binary search.
  const auto by_id = [](const std::shared_ptr<const storage::EmbeddingSpaceLineage>& l,
                        const Sha256Digest& id) { return l->compatibility_id < id; };
  const auto find = [&](const Sha256Digest& id) -> ListedEmbeddingSpace* {
    const auto it = std::lower_bound(spaces.lineages.begin(), spaces.lineages.end(), id, by_id);
    // The search stops at the first identity not below the wanted one, which need not be equal.
    // With identities 10 and 30, a search for 20 lands on 30, and without this test the alias
    // would be credited to the wrong space.
    if (it == spaces.lineages.end() || (*it)->compatibility_id != id) return nullptr;
    // Entries of the output and of the enumeration share their positions, so the offset of the hit
    // serves for both.
    return &out[static_cast<size_t>(it - spaces.lineages.begin())];
  };
  for (size_t i = 0; i < out.size(); ++i) out[i].lineage = spaces.lineages[i];
  // An alias of a lineage being deleted is on its way out; one of a space that lost its files
  // is reported where it is asked for. Neither hides another space. The catalog's own order
  // keeps each space's aliases ascending.
  for (const auto& [name, id] : catalog.spaces) {
    if (ListedEmbeddingSpace* space = find(id)) space->aliases.push_back(name);
  }
  // A default name that is not in the catalog, or whose space was not enumerated, is no error
  // here: no entry gets a default alias.
  if (catalog.default_name) {
    const auto it = catalog.spaces.find(*catalog.default_name);
    if (it != catalog.spaces.end()) {
      if (ListedEmbeddingSpace* space = find(it->second)) space->default_alias = it->first;
    }
  }
  return out;
}

// Describes each space of the enumeration, in its order, whether or not an alias names it. One
// lineage in gives exactly one description out, which resolve_embedding_space relies on.
Result<std::vector<EmbeddingSpaceDescription>> resolve_embedding_alias(
    const storage::EmbeddingCatalog& catalog, const storage::EmbeddingSpaceEnumeration& spaces) {
  std::vector<EmbeddingSpaceDescription> out;
  out.reserve(spaces.lineages.size());
  for (auto& listed : name_listed_spaces(catalog, spaces)) {
    EmbeddingSpaceDescription d;
    d.compatibility_id = digest_hex(listed.lineage->compatibility_id);
    d.aliases = std::move(listed.aliases);
    d.default_alias = std::move(listed.default_alias);
    d.descriptor = listed.lineage->descriptor;
    // A lineage without an active generation is still described, with this field left empty.
    if (listed.lineage->active) d.active = listed.lineage->active->manifest;
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<ListedEmbeddingSpace>> list_embedding_spaces(const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(const auto view, read_catalog_view(engine));
  return name_listed_spaces(view.catalog, view.spaces);
}

Result<std::vector<EmbeddingSpaceDescription>> list_embedding_space_lineages(
    const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(const auto view, read_catalog_view(engine));
  return resolve_embedding_alias(view.catalog, view.spaces);
}

Result<ResolvedEmbeddingSpace> resolve_embedding_space(const KnotWright& engine,
                                                       const std::optional<std::string>& name) {
  const auto root = embedding_root(engine);
  KW_ASSIGN_OR_RETURN(const auto catalog, from_search(storage::read_embedding_catalog_checked(
                                              root, engine_catalog_limits())));
  std::string alias;
  if (name) {
    KW_ASSIGN_OR_RETURN(alias, display_name(*name));
  } else if (catalog.default_name) {
    alias = *catalog.default_name;
  }
  // With neither a name nor a default the alias stays empty, no space is read, and the call ends
  // in the refusal for an unconfigured default.
  const auto id = alias.empty() ? std::nullopt : storage::find_catalog_entry(catalog, alias);
  // Only the space the alias names is read: a call on one space costs the same however many
  // others the project holds.
  std::optional<storage::EmbeddingSpaceLookup> space;
  if (id) {
    KW_ASSIGN_OR_RETURN(space, from_search(storage::read_embedding_space(
                                   root, *id, engine_discovery_limits())));
  }
  using State = storage::EmbeddingSpaceLookup::State;
  // A space being deleted is answered as if its alias were already gone. The message depends on
  // whether the caller gave a name, since one who relied on the default never mentioned an alias.
  if (!space || space->state == State::kDeleting) {
    if (!name) return fail(KwError::validation("default embedding space is not configured"));
    return fail(KwError::validation("embedding alias is not configured"));
  }
  if (space->state != State::kListed) {
    return fail(undiscoverable_alias_error(alias, space->space_dir, space->state));
  }
  // An enumeration of one is trivially sorted, so the listing code can describe this space too,
  // with all the aliases the catalog has for it.
  storage::EmbeddingSpaceEnumeration named;
  auto lineage = std::make_shared<storage::EmbeddingSpaceLineage>(std::move(*space->lineage));
  named.lineages.push_back(lineage);
  KW_ASSIGN_OR_RETURN(auto described, resolve_embedding_alias(catalog, named));
  // The description had to be built first, because the lineage is moved out in the next statement
  // and would be emptied for any later reader.
  named.lineages.clear();
  return ResolvedEmbeddingSpace{alias, *id, std::move(described.front()), std::move(*lineage)};
}

Result<EmbeddingSpaceDescription> embedding_space(const KnotWright& engine,
                                                  const std::optional<std::string>& name) {
  KW_ASSIGN_OR_RETURN(auto resolved, resolve_embedding_space(engine, name));
  return std::move(resolved.description);
}

// Binds an alias to a space that already exists, so unlike a pure lookup it changes the catalog.
// The identity and the space are checked before the name, which decides the error reported when
// several are wrong.
Result<EmbeddingSpaceDescription> resolve_published_embedding_space(const KnotWright& engine,
                                                                    std::string_view name,
                                                                    std::string_view identity,
                                                                    bool replace) {
  KW_ASSIGN_OR_RETURN(const Sha256Digest id, parse_identity(identity));
  const auto root = embedding_root(engine);
  KW_ASSIGN_OR_RETURN(const auto space, from_search(storage::read_embedding_space(
                                            root, id, engine_discovery_limits())));
  // Only a listed space is accepted, as the lookup after the binding would refuse any other state.
  if (space.state != storage::EmbeddingSpaceLookup::State::kListed) {
    return fail(KwError::validation("embedding compatibility identity is not published"));
  }
  KW_ASSIGN_OR_RETURN(const std::string alias, display_name(name));
  KW_TRY(with_published_change(engine, [&](const storage::CatalogCommit& commit) {
    return storage::bind_catalog_alias(root, alias, id, replace, engine_catalog_limits(), commit);
  }));
  KW_ASSIGN_OR_RETURN(auto resolved, resolve_embedding_space(engine, alias));
  return std::move(resolved.description);
}

// The returned callback holds references to the engine and to `refused`, so both must outlive the
// publication that runs it; the name, identity and check are its own. When `refused` is set
// afterwards, it holds the real error and the callback's result only a placeholder.
storage::PublicationCommit alias_binding_commit(const KnotWright& engine, std::string name,
                                                const Sha256Digest& identity, bool replace,
                                                storage::EmbeddingCheck check,
                                                std::optional<KwError>& refused) {
  return [&engine, name = std::move(name), identity, replace, check = std::move(check),
          &refused](const storage::PlacedGeneration& placed) -> storage::SearchResult<bool> {
    const auto goes_on = [&]() -> storage::SearchResult<void> {
      if (check) return check();
      return {};
    };
    // Becomes true only once the activation was made or recorded. If the binding succeeds without
    // calling the commit, the callback answers false: nothing was activated here.
    bool moved = false;
    const storage::CatalogCommit commit = [&]() -> storage::SearchResult<void> {
      // Checked before publishing, so a call already cancelled creates no project generation.
      if (auto c = goes_on(); !c) return c;
      if (auto published = publish_graph_workspace(engine); !published) {
        refused = published.error();
        return storage::search_fail(storage::SearchStorageError::build("catalog change refused"));
      }
      // The project generation changes nothing the alias does: a call stopped here leaves the
      // space and the catalog as they were.
      if (auto c = goes_on(); !c) return c;
      auto catalog =
          storage::read_embedding_catalog_checked(embedding_root(engine), engine_catalog_limits());
      if (!catalog) return std::unexpected(catalog.error());
      const bool named = std::any_of(catalog->spaces.begin(), catalog->spaces.end(),
                                     [&](const auto& e) { return e.second == identity; });
      // An identity that no alias names cannot be reached by name yet, so its generation may be
      // activated before the catalog is written. If alias a already names it while b is being
      // bound, activating now would change what a serves even if the catalog write then failed, so
      // the activation is recorded as pending under b.
      if (auto p = named ? storage::write_pending_activation(placed, name) : placed.activate_now();
          !p) {
        return p;
      }
      moved = true;
      return {};
    };
    auto bound = storage::bind_catalog_alias(embedding_root(engine), name, identity, replace,
                                             engine_catalog_limits(), commit);
    if (!bound) return std::unexpected(bound.error());
    return moved;
  };
}

// No name clears the default, and the answer is then empty because there is no space to describe.
Result<std::optional<EmbeddingSpaceDescription>> set_default_embedding_space(
    const KnotWright& engine, const std::optional<std::string>& name) {
  const auto root = embedding_root(engine);
  std::optional<std::string> alias;
  if (name) {
    KW_ASSIGN_OR_RETURN(alias, display_name(*name));
  }
  KW_TRY(with_published_change(engine, [&](const storage::CatalogCommit& commit) {
    return storage::set_catalog_default(
        root, alias ? std::optional<std::string_view>(*alias) : std::nullopt,
        engine_catalog_limits(), commit);
  }));
  if (!alias) return std::optional<EmbeddingSpaceDescription>();
  // Runs after the change is committed: an error from this lookup does not undo the new default.
  KW_ASSIGN_OR_RETURN(auto resolved, resolve_embedding_space(engine, alias));
  return std::optional<EmbeddingSpaceDescription>(std::move(resolved.description));
}

// The name is validated first, so a malformed one is refused before a project generation is
// published.
Result<bool> remove_embedding_space_alias(const KnotWright& engine, std::string_view name) {
  KW_ASSIGN_OR_RETURN(const std::string alias, display_name(name));
  return with_published_change(engine, [&](const storage::CatalogCommit& commit) {
    return storage::remove_catalog_alias(embedding_root(engine), alias, engine_catalog_limits(),
                                         commit);
  });
}

// The alias only serves to find the identity, and the deletion is by identity, so it takes the
// whole lineage however many aliases name it. The space itself is not read first, so one that has
// lost its descriptor does not fail here.
Result<bool> delete_embedding_space(const KnotWright& engine,
                                    const std::optional<std::string>& name) {
  const auto root = embedding_root(engine);
  KW_ASSIGN_OR_RETURN(const auto catalog, from_search(storage::read_embedding_catalog_checked(
                                              root, engine_catalog_limits())));
  std::optional<Sha256Digest> id;
  if (name) {
    KW_ASSIGN_OR_RETURN(const std::string alias, display_name(*name));
    id = storage::find_catalog_entry(catalog, alias);
  } else if (auto d = storage::default_catalog_entry(catalog)) {
    id = d->second;
  }
  // Returns before anything is published, so deleting a name that is not in the catalog creates no
  // project generation.
  if (!id) return false;
  const auto limits = engine_catalog_limits();
  return with_published_change(engine, [&](const storage::CatalogCommit& commit) {
    return storage::delete_embedding_lineage(root, *id, limits, limits.wait, commit);
  });
}

// Lets a publication fail early, before its generation is written, when the project could not take
// the catalog change that follows.
Status check_catalog_change_publishable(const KnotWright& engine, std::string_view name,
                                        const Sha256Digest& identity) {
  KW_ASSIGN_OR_RETURN(const auto catalog, from_search(storage::read_embedding_catalog_checked(
                                              embedding_root(engine), engine_catalog_limits())));
  // An alias already on this identity needs no catalog change, hence no check. An unbound alias
  // compares unequal and goes on to it.
  if (storage::find_catalog_entry(catalog, name) == identity) return ok();
  return check_graph_publication_base(engine);
}

// An early refusal for publications, before any vectors are written; the binding itself is given
// `replace` again when it runs.
Status check_embedding_alias_target(const KnotWright& engine, std::string_view name,
                                    const Sha256Digest& identity, bool replace) {
  if (replace) return ok();
  const auto root = embedding_root(engine);
  KW_ASSIGN_OR_RETURN(const auto catalog, from_search(storage::read_embedding_catalog_checked(
                                              root, engine_catalog_limits())));
  const auto named = storage::find_catalog_entry(catalog, name);
  // A free alias, or one already on this identity, can be bound without replacing anything.
  if (!named || *named == identity) return ok();
  // An alias whose lineage is gone, or going, names nothing to keep it on; one whose space lost
  // its descriptor still names the vectors in it.
  KW_ASSIGN_OR_RETURN(const auto space, from_search(storage::read_embedding_space(
                                            root, *named, engine_discovery_limits())));
  using State = storage::EmbeddingSpaceLookup::State;
  if (space.state == State::kAbsent || space.state == State::kDeleting) return ok();
  return fail(KwError::validation(
      "embedding alias already targets another compatibility identity; explicit "
      "replacement is required"));
}

}  // namespace kw::api
