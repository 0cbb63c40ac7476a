/*
 * Checks how knowledge records turn into snapshot rows at a cutoff time, and how those rows become
 * a sealed Arrow table. The tests fill a `Layer` with records at hand-picked times, pass its
 * families to `load_epistemic_state` and compare whole rows or error messages. Two large tests
 * compare a row taken from a big layer with the row the same records give by themselves, so
 * splitting the work must leave no trace. Two more pin which error is returned when references or
 * validation fail. The last test seals rows and recomputes their fingerprint from the table
 * itself.
 */
#include "knowledge/epistemic/epistemic_snapshot.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "knowledge/canonical_table_digest.h"

namespace kw::knowledge {
namespace {

// A small knowledge layer built record by record, every record at a chosen time.
struct Layer {
  EpistemicFamilies f;
  // One provenance and one node serve the whole layer. Copying a `Layer` copies them too, so a
  // record built with equal arguments in two copies is equal in both.
  Uuid provenance = Uuid::new_v7();
  Uuid node = Uuid::new_v7();

  // Adds the assertion and one graph reference under the same identity. Like the other helpers it
  // dereferences the result of `make` unchecked, so the arguments must be ones `make` accepts. No
  // helper looks up the identities it is given, which lets a test wire in a missing or future
  // record.
  Uuid assertion(int64_t t) {
    const Uuid id = Uuid::new_v7();
    f.assertions.assertions.push_back(*AssertionRecord::make(id, "claim", provenance, t));
    f.assertions.graph_refs.push_back(
        *AssertionGraphRef::make(id, node, GraphRefKind::kNode, GraphRefRole::kSubject, 0));
    return id;
  }
  // The optional `id` lets a test fix the event's identity, either to decide a tie between two
  // events of one instant or to give two events the same identity. Left out, a fresh one is made.
  Uuid status(const Uuid& a, AssertionStatus s, int64_t t, std::optional<Uuid> confidence = {},
              std::optional<Uuid> reasoning = {}, std::optional<Uuid> id = {}) {
    const Uuid uuid = id ? *id : Uuid::new_v7();
    f.status_events.push_back(
        *AssertionStatusEvent::make(uuid, a, s, confidence, reasoning, provenance, t));
    return uuid;
  }
  // Passing `supersedes` chains the new record to an earlier one. The earlier record stays in the
  // row's history but is no longer among its heads, as r1 and r2 show in the first test.
  Uuid reasoning(const Uuid& a, int64_t t, std::optional<Uuid> supersedes = {}) {
    const Uuid id = Uuid::new_v7();
    f.reasoning.push_back(*ReasoningRecord::make(id, a, ReasoningKind::kDecisionRationale,
                                                 ReasoningContentFormat::kTextPlain, "why",
                                                 supersedes, provenance, t));
    return id;
  }
  Uuid confidence(const Uuid& a, int64_t t) {
    const Uuid id = Uuid::new_v7();
    // `make_explicit` returns a set of records rather than a single one; its first assessment is
    // the one that belongs to `id`, and nothing else of the set is copied into the layer.
    auto set = *ConfidenceAssessment::make_explicit(id, a, 0.5, provenance, t);
    f.confidence.assessments.push_back(set.assessments.front());
    return id;
  }
  // Adds the link alone. The status event that marks `prior` as superseded and the reasoning
  // behind it must be added by the caller, which passes in their identities.
  Uuid supersession(const Uuid& prior, const Uuid& replacement, const Uuid& status_event,
                    const Uuid& reasoning, int64_t t) {
    const Uuid id = Uuid::new_v7();
    f.supersessions.push_back(*AssertionSupersession::make(id, prior, replacement, status_event,
                                                           reasoning, provenance, t));
    return id;
  }
  Uuid group(std::string key, int64_t t) {
    const Uuid id = Uuid::new_v7();
    f.hypotheses.groups.push_back(*HypothesisGroup::make(id, std::move(key), provenance, t));
    return id;
  }
  Uuid member(const Uuid& g, const Uuid& a, MembershipAction action, const Uuid& reasoning,
              int64_t t) {
    // Besides its own identity the event gets a second fresh one, so two calls never share either
    // of them.
    const Uuid id = Uuid::new_v7();
    f.hypotheses.memberships.push_back(*HypothesisMembershipEvent::make(
        id, Uuid::new_v7(), g, a, action, reasoning, provenance, t));
    return id;
  }
  // An empty `a` records that the group has no selected assertion, which is itself an event with
  // an identity and a time.
  Uuid select(const Uuid& g, std::optional<Uuid> a, const Uuid& reasoning, int64_t t) {
    const Uuid id = Uuid::new_v7();
    f.hypotheses.selections.push_back(
        *HypothesisSelectionEvent::make(id, Uuid::new_v7(), g, a, reasoning, provenance, t));
    return id;
  }
};

// Expected source lists go through this because rows hold those identities in ascending order,
// while the order in which the test created the records need not match it.
std::vector<Uuid> sorted(std::vector<Uuid> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(EpistemicStateTest, RowsOfAVisibleLayer) {
  Layer l;
  const Uuid a = l.assertion(10);
  const Uuid b = l.assertion(11);
  const Uuid r1 = l.reasoning(a, 12);
  const Uuid r2 = l.reasoning(a, 13, r1);
  const Uuid c = l.confidence(a, 14);
  // Two events at one instant: the larger identity is current.
  Uuid low = Uuid::new_v7(), high = Uuid::new_v7();
  // Which of two fresh identities is larger is not fixed beforehand, so they are swapped into
  // place before the tie is built.
  if (high < low) std::swap(low, high);
  // The larger identity is added first, so a load that simply took the last event added would
  // answer "disputed" and fail. The losing event still counts as a source, and so does the
  // confidence it names.
  l.status(a, AssertionStatus::kSupported, 15, std::nullopt, std::nullopt, high);
  l.status(a, AssertionStatus::kDisputed, 15, c, r2, low);
  const Uuid rb = l.reasoning(b, 16);
  const Uuid superseded = l.status(b, AssertionStatus::kSuperseded, 17);
  const Uuid s = l.supersession(b, a, superseded, rb, 17);
  const Uuid g = l.group("which?", 18);
  // This group gains and then loses its one member. Its row ends with empty members and no
  // selection, yet both events stay in its sources, since they took part in reaching that state.
  const Uuid added = l.member(g, a, MembershipAction::kAdded, r1, 19);
  const Uuid removed = l.member(g, a, MembershipAction::kRemoved, r1, 20);
  const Uuid chosen = l.group("who?", 18);
  const Uuid joined = l.member(chosen, b, MembershipAction::kAdded, rb, 19);
  const Uuid selected = l.select(chosen, b, rb, 21);
  // Recorded after the cutoff: not known yet.
  l.assertion(31);
  l.group("later?", 31);

  auto rows = load_epistemic_state(30, l.f);
  ASSERT_TRUE(rows) << rows.error();
  // r2 supersedes r1, so the history holds both and the heads hold r2 alone. The supersession `s`
  // is a source here as well as in b's row, because a is its replacement; the list of replacements
  // itself stays empty for a and is {a} for b.
  EpistemicSnapshotRow row_a{"assertion", a, {}, {}, "supported", high, {r1, r2}, {r2}, {}, {},
                             {}, sorted({a, high, low, c, r1, r2, s})};
  EpistemicSnapshotRow row_b{"assertion", b, {}, {}, "superseded", superseded, {rb}, {rb}, {a},
                             {}, {}, sorted({b, rb, superseded, s})};
  EpistemicSnapshotRow row_g{"hypothesis_group", {}, g, "which?", {}, {}, {}, {}, {}, {}, {},
                             sorted({g, added, removed})};
  EpistemicSnapshotRow row_chosen{"hypothesis_group", {}, chosen, "who?", {}, {}, {}, {}, {}, {b},
                                  b, sorted({chosen, joined, selected})};
  std::vector<EpistemicSnapshotRow> groups{row_g, row_chosen};
  // Groups of one instant come in identity order.
  if (chosen < g) std::swap(groups[0], groups[1]);
  // Assertion rows come first, in order of time (10, then 11), and group rows follow them.
  EXPECT_EQ(*rows, (std::vector<EpistemicSnapshotRow>{row_a, row_b, groups[0], groups[1]}));

  auto again = load_epistemic_state(30, l.f);
  ASSERT_TRUE(again);
  // Loading leaves the families usable for another load, and equal input gives equal rows.
  EXPECT_EQ(*again, *rows);
  // Before the first record: nothing; exactly at a record: that record.
  auto before = load_epistemic_state(9, l.f);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty());
  auto at = load_epistemic_state(10, l.f);
  ASSERT_TRUE(at);
  ASSERT_EQ(at->size(), 1u);
  // The cutoff is inclusive: at 10 the assertion recorded at 10 is there. Its graph reference adds
  // nothing to the sources, which hold the assertion's identity alone.
  EXPECT_EQ(at->front().source_record_uuids, std::vector<Uuid>{a});
}

// A layer large enough that its rows are made in ranges side by side: each assertion's row is
// the one its own records give alone, at the edges of the ranges too.
TEST(EpistemicStateTest, ManyAssertionsGiveTheRowsEachGivesAlone) {
  constexpr int kAssertions = 40'000;
  Layer l;
  std::vector<Uuid> ids;
  for (int i = 0; i < kAssertions; ++i) {
    // Assertions lie four ticks apart and use at most t + 3, so their records never interleave.
    // Time order then equals creation order, and row i belongs to `ids[i]`, which the comparison
    // below relies on.
    const int64_t t = 100 + 4 * int64_t{i};
    const Uuid a = l.assertion(t);
    ids.push_back(a);
    switch (i % 4) {
      case 0:  // nothing else
        break;
      case 1:
        l.status(a, AssertionStatus::kSupported, t + 1);
        break;
      case 2:
        // The inner call adds its reasoning record before `status` runs and hands over the
        // identity, so the event at t + 2 refers to a record from t + 1.
        l.status(a, AssertionStatus::kDisputed, t + 2, std::nullopt, l.reasoning(a, t + 1));
        break;
      default: {
        const Uuid first = l.reasoning(a, t + 1);
        l.reasoning(a, t + 2, first);
        // Two events at one instant.
        l.status(a, AssertionStatus::kSupported, t + 3);
        // Which event wins depends on the fresh identities, so no status is expected by name. The
        // whole layer and the single one hold the same two events and must settle the tie alike.
        l.status(a, AssertionStatus::kRefuted, t + 3);
      }
    }
  }
  // The cutoff is 160,100 and the last record is at 100 + 4 * 39,999 + 3 = 160,099, so the whole
  // layer is visible.
  const int64_t cutoff = 100 + 4 * int64_t{kAssertions};
  auto rows = load_epistemic_state(cutoff, l.f);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), static_cast<size_t>(kAssertions));
  std::vector<int> samples;
  // 997 leaves remainder 1 when divided by 4, so successive samples step through the four kinds of
  // assertion instead of hitting one kind over and over.
  for (int i = 0; i < kAssertions; i += 997) samples.push_back(i);
  // Samples two places to either side of a third, two thirds and a half of the layer, such as
  // 13,331 to 13,335. A record given to the wrong neighbour at a split into two or three would
  // show there.
  for (const int edge : {kAssertions / 3, 2 * kAssertions / 3, kAssertions / 2}) {
    for (int d = -2; d <= 2; ++d) samples.push_back(edge + d);
  }
  samples.push_back(kAssertions - 1);
  for (const int i : samples) {
    SCOPED_TRACE(i);
    const Uuid& a = ids[static_cast<size_t>(i)];
    // Picks the records of assertion `a` from any family whose records have an `assertion_uuid`.
    // `decltype(records)` is a const reference, so its qualifiers are stripped to get a vector
    // type that can be filled.
    const auto of_a = [&](const auto& records) {
      std::remove_cvref_t<decltype(records)> out;
      for (const auto& r : records) {
        if (r.assertion_uuid == a) out.push_back(r);
      }
      return out;
    };
    // Families left empty here are empty in the big layer too. If a case above starts adding
    // confidence, supersessions or groups, they must be copied as well or the two rows will
    // differ.
    EpistemicFamilies alone;
    alone.assertions.assertions = of_a(l.f.assertions.assertions);
    alone.assertions.graph_refs = of_a(l.f.assertions.graph_refs);
    alone.status_events = of_a(l.f.status_events);
    alone.reasoning = of_a(l.f.reasoning);
    auto own = load_epistemic_state(cutoff, alone);
    ASSERT_TRUE(own) << own.error();
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ((*rows)[static_cast<size_t>(i)], own->front());
  }
}

TEST(EpistemicStateTest, ManyGroupsGiveTheRowsEachGivesAlone) {
  constexpr int kGroups = 300;  // rows of several ranges
  Layer l;
  const Uuid a[] = {l.assertion(10), l.assertion(10), l.assertion(10)};
  const Uuid r = l.reasoning(a[0], 11);
  // Taken before any group exists, so a copy starts with just the three assertions and the
  // reasoning record that all groups refer to.
  const Layer shared = l;
  std::vector<Layer> alone;
  std::vector<Uuid> ids;
  for (int i = 0; i < kGroups; ++i) {
    Layer own = shared;
    // The group's records, into the whole layer and into one of its own.
    const auto both = [&](auto add) {
      add(l);
      add(own);
    };
    const int64_t t = 20 + 10 * int64_t{i};
    const Uuid g = Uuid::new_v7();
    const auto key = "question " + std::to_string(i);
    both([&](Layer& x) {
      x.f.hypotheses.groups.push_back(*HypothesisGroup::make(g, key, x.provenance, t));
    });
    const auto member = [&](const Uuid& assertion, MembershipAction action, int64_t at) {
      const Uuid id = Uuid::new_v7();
      const Uuid op = Uuid::new_v7();
      both([&](Layer& x) {
        x.f.hypotheses.memberships.push_back(
            *HypothesisMembershipEvent::make(id, op, g, assertion, action, r, x.provenance, at));
      });
    };
    const auto select = [&](std::optional<Uuid> assertion, int64_t at) {
      const Uuid id = Uuid::new_v7();
      const Uuid op = Uuid::new_v7();
      both([&](Layer& x) {
        x.f.hypotheses.selections.push_back(
            *HypothesisSelectionEvent::make(id, op, g, assertion, r, x.provenance, at));
      });
    };
    // Members are two of the three assertions, chosen by i. For i = 3, a[0] and a[1] join, a[0] is
    // selected, the selection is cleared and a[1] leaves, so a[0] remains with nothing selected.
    // For i = 1, a[1] and a[2] stay and a[1] is selected.
    member(a[i % 3], MembershipAction::kAdded, t + 1);
    member(a[(i + 1) % 3], MembershipAction::kAdded, t + 2);
    if (i % 2 == 1) select(a[i % 3], t + 3);
    if (i % 3 == 0) {
      select(std::nullopt, t + 4);
      member(a[(i + 1) % 3], MembershipAction::kRemoved, t + 5);
    }
    ids.push_back(g);
    // `own` is moved away last, because the lambdas above refer to it.
    alone.push_back(std::move(own));
  }
  const int64_t cutoff = 20 + 10 * int64_t{kGroups};
  // Looks a group up by identity, since its position differs: behind the three assertion rows in
  // its own layer, but behind the earlier groups as well in the whole one.
  const auto group_row = [](const std::vector<EpistemicSnapshotRow>& rows, const Uuid& g) {
    const auto of_g = [&](const EpistemicSnapshotRow& row) { return row.group_uuid == g; };
    const auto found = std::find_if(rows.begin(), rows.end(), of_g);
    return found == rows.end() ? std::optional<EpistemicSnapshotRow>()
                               : std::optional<EpistemicSnapshotRow>(*found);
  };
  auto rows = load_epistemic_state(cutoff, l.f);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), static_cast<size_t>(3 + kGroups));
  // 7 leaves remainder 1 when divided by 6, so the samples cover all six combinations of the i % 2
  // and i % 3 branches.
  for (int i = 0; i < kGroups; i += 7) {
    SCOPED_TRACE(i);
    auto own = load_epistemic_state(cutoff, alone[static_cast<size_t>(i)].f);
    ASSERT_TRUE(own) << own.error();
    const auto expected = group_row(*own, ids[static_cast<size_t>(i)]);
    // Both lookups could come back empty and compare equal, so the expected row must exist before
    // the comparison means anything.
    ASSERT_TRUE(expected);
    EXPECT_EQ(group_row(*rows, ids[static_cast<size_t>(i)]), expected);
    EXPECT_FALSE(expected->source_record_uuids.empty());
  }
}

TEST(EpistemicStateTest, ReferencesMustBeVisibleAtTheCutoff) {
  struct Case {
    const char* name;
    std::function<void(Layer&, const Uuid& a)> add;
    std::string message;
  };
  // A record that is absent and one recorded after the cutoff give the same message; what follows
  // this prefix names the reference that failed.
  const std::string dangling = "epistemic snapshot has a dangling or future ";
  const std::vector<Case> cases = {
      {"status of a future assertion",
       [](Layer& l, const Uuid&) { l.status(l.assertion(60), AssertionStatus::kSupported, 20); },
       "epistemic event references an assertion not visible at the cutoff"},
      {"reasoning of a future assertion",
       [](Layer& l, const Uuid&) { l.reasoning(l.assertion(60), 20); },
       "epistemic event references an assertion not visible at the cutoff"},
      {"future confidence",
       [](Layer& l, const Uuid& a) {
         // The assessment belongs to the visible assertion `a`, so its time of 60, past the cutoff
         // of 50, is the sole reason it cannot be found.
         l.status(a, AssertionStatus::kSupported, 20, l.confidence(a, 60));
       },
       dangling + "status confidence reference"},
      {"future status reasoning",
       [](Layer& l, const Uuid& a) {
         l.status(a, AssertionStatus::kSupported, 20, std::nullopt, l.reasoning(a, 60));
       },
       dangling + "status reasoning reference"},
      {"supersession of a future replacement",
       [](Layer& l, const Uuid& a) {
         const Uuid r = l.reasoning(a, 20);
         l.supersession(a, l.assertion(60), l.status(a, AssertionStatus::kSuperseded, 21), r, 21);
       },
       dangling + "supersession assertion reference"},
      {"supersession with a missing status event",
       [](Layer& l, const Uuid& a) {
         l.supersession(a, l.assertion(20), Uuid::new_v7(), l.reasoning(a, 20), 21);
       },
       dangling + "supersession status reference"},
      {"supersession with a missing reasoning record",
       [](Layer& l, const Uuid& a) {
         l.supersession(a, l.assertion(20), l.status(a, AssertionStatus::kSuperseded, 21),
                        Uuid::new_v7(), 21);
       },
       dangling + "supersession reasoning reference"},
      {"member not visible",
       [](Layer& l, const Uuid& a) {
         l.member(l.group("q", 20), l.assertion(60), MembershipAction::kAdded,
                  l.reasoning(a, 20), 21);
       },
       dangling + "hypothesis membership assertion reference"},
      {"membership reasoning in the future",
       [](Layer& l, const Uuid& a) {
         l.member(l.group("q", 20), a, MembershipAction::kAdded, l.reasoning(a, 60), 21);
       },
       dangling + "hypothesis membership reasoning reference"},
      {"selection reasoning missing",
       [](Layer& l, const Uuid& a) {
         const Uuid g = l.group("q", 20);
         // Makes `a` a member first, with visible reasoning, so that the selection's own reasoning
         // is the one thing missing.
         l.member(g, a, MembershipAction::kAdded, l.reasoning(a, 20), 21);
         l.select(g, a, Uuid::new_v7(), 22);
       },
       dangling + "hypothesis selection reasoning reference"},
      // Two faults at once: the one the checks meet first in their order.
      {"future confidence and membership reasoning in the future",
       [](Layer& l, const Uuid& a) {
         // The membership fault is added first, yet the status fault is reported: the outcome
         // follows the order of the checks, not of the insertions.
         l.member(l.group("q", 20), a, MembershipAction::kAdded, l.reasoning(a, 60), 21);
         l.status(a, AssertionStatus::kSupported, 20, l.confidence(a, 60));
       },
       dangling + "status confidence reference"},
      {"missing selection reasoning and reasoning of a future assertion",
       [](Layer& l, const Uuid& a) {
         const Uuid g = l.group("q", 20);
         l.member(g, a, MembershipAction::kAdded, l.reasoning(a, 20), 21);
         l.select(g, a, Uuid::new_v7(), 22);
         l.reasoning(l.assertion(60), 20);
       },
       "epistemic event references an assertion not visible at the cutoff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layer l;
    const Uuid a = l.assertion(10);
    c.add(l, a);
    auto rows = load_epistemic_state(50, l.f);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), c.message);
    EXPECT_EQ(rows.error().code(), "KW_VALIDATION");
  }
  // What is refused at one cutoff is whole at a later one.
  Layer l;
  l.status(l.assertion(60), AssertionStatus::kSupported, 20);
  // At cutoff 60 the assertion is visible, since the bound is inclusive. The status at 20 is older
  // than its assertion, which is accepted: a reference needs its target visible at the cutoff, not
  // recorded earlier than itself.
  EXPECT_TRUE(load_epistemic_state(60, l.f));
}

// The check validates the visible families, then follows their references, and meets the
// hypotheses' faults in the middle of both stages: with two faults at once, the answer is the
// error of the fault met first, found alone, whatever order the records were added in.
TEST(EpistemicStateTest, TwoFaultsGiveTheErrorOfTheFirstAlone) {
  using Fault = std::function<void(Layer&, const Uuid& a)>;
  // Two visible status events share one identity; one after the cutoff has the family
  // validated again.
  const Fault duplicate_status = [](Layer& l, const Uuid& a) {
    const Uuid id = Uuid::new_v7();
    l.status(a, AssertionStatus::kSupported, 20, std::nullopt, std::nullopt, id);
    l.status(a, AssertionStatus::kDisputed, 22, std::nullopt, std::nullopt, id);
    l.status(a, AssertionStatus::kSupported, 60);
  };
  // What is visible of a group does not replay: the member's addition comes after the cutoff.
  const Fault unreplayable_group = [](Layer& l, const Uuid& a) {
    const Uuid g = l.group("q", 20);
    // The reasoning is visible and belongs to a visible assertion, so the replay is the one step
    // this group fails.
    const Uuid r = l.reasoning(a, 20);
    l.member(g, a, MembershipAction::kAdded, r, 60);
    l.member(g, a, MembershipAction::kRemoved, r, 21);
  };
  const Fault future_confidence = [](Layer& l, const Uuid& a) {
    l.status(a, AssertionStatus::kSupported, 23, l.confidence(a, 60));
  };
  const Fault future_membership_reasoning = [](Layer& l, const Uuid& a) {
    // The membership itself replays, as the addition is visible at 24; the fault shows up once its
    // reasoning, recorded at 60, is looked for.
    l.member(l.group("later q", 20), a, MembershipAction::kAdded, l.reasoning(a, 60), 24);
  };
  struct Case {
    const char* name;
    Fault first;
    Fault second;
  };
  // Together the pairs fix one order: validation of a family, replay of the hypotheses, references
  // of the other families, references of the hypotheses.
  const std::vector<Case> cases = {
      {"a family's validation before the hypotheses' replay", duplicate_status,
       unreplayable_group},
      {"the hypotheses' replay before the other families' references", unreplayable_group,
       future_confidence},
      {"the hypotheses' replay before their own references", unreplayable_group,
       future_membership_reasoning},
      {"a family's validation before the hypotheses' references", duplicate_status,
       future_membership_reasoning},
      {"the other families' references before the hypotheses'", future_confidence,
       future_membership_reasoning},
  };
  // Builds a new layer for each call, so a fault never meets records left over from another run.
  const auto fails_with = [](const std::vector<const Fault*>& faults) {
    Layer l;
    const Uuid a = l.assertion(10);
    for (const Fault* fault : faults) (*fault)(l, a);
    return load_epistemic_state(50, l.f);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto alone = fails_with({&c.first});
    ASSERT_FALSE(alone);
    // The second fault must fail by itself too, otherwise the pair would hold one fault and say
    // nothing about precedence.
    ASSERT_FALSE(fails_with({&c.second}));
    for (const auto& both :
         {fails_with({&c.first, &c.second}), fails_with({&c.second, &c.first})}) {
      ASSERT_FALSE(both);
      EXPECT_EQ(both.error().message(), alone.error().message());
      EXPECT_EQ(both.error().code(), alone.error().code());
    }
  }
}

// Two lowercase digits per byte, high half first, with leading zeros kept: 0x0a becomes "0a".
std::string hex_of(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

TEST(EpistemicSnapshotTest, TheTableAndItsFingerprint) {
  const auto& schema = *epistemic_snapshot_schema();
  ASSERT_EQ(schema.num_fields(), 15);
  EXPECT_EQ(schema.metadata(), nullptr);
  for (const int list : {6, 7, 8, 9, 11}) {
    // The name and nullability of list items belong to the list type and not to the column's
    // field, so they are read from the type.
    const auto& item = static_cast<const arrow::ListType&>(*schema.field(list)->type()).value_field();
    EXPECT_EQ(item->name(), "item");
    EXPECT_FALSE(item->nullable());
    EXPECT_TRUE(item->type()->Equals(arrow::fixed_size_binary(16)));
  }
  EXPECT_TRUE(schema.field(12)->type()->Equals(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")));

  Layer l;
  const Uuid a = l.assertion(10);
  l.reasoning(a, 11);
  l.group("q", 12);
  auto rows = load_epistemic_state(20, l.f);
  ASSERT_TRUE(rows);
  // One set of rows at two cutoffs, then no rows at all. The empty table still has to carry its
  // fingerprint in the metadata, where no cell could show it.
  for (const auto& [cutoff, rows_of] :
       std::vector<std::pair<int64_t, std::vector<EpistemicSnapshotRow>>>{{20, *rows}, {21, *rows},
                                                                           {20, {}}}) {
    auto sealed = seal_epistemic_snapshot(rows_of, cutoff);
    ASSERT_TRUE(sealed) << sealed.error();
    const auto& table = **sealed;
    EXPECT_EQ(table.num_rows(), static_cast<int64_t>(rows_of.size()));
    // Compared without metadata, because sealing adds the policy and fingerprint entries that the
    // bare schema lacks.
    EXPECT_TRUE(table.schema()->Equals(schema, false));
    // The fingerprint is the digest of the other fourteen columns, without metadata.
    auto reduced = table.RemoveColumn(14);
    ASSERT_TRUE(reduced.ok());
    // The metadata contains the fingerprint as well, and a digest cannot cover its own value, so
    // both places are removed before it is recomputed.
    auto plain = (*reduced)->ReplaceSchemaMetadata(nullptr);
    auto digest = canonical_table_digest(std::span(&plain, 1));
    ASSERT_TRUE(digest);
    const auto& metadata = *table.schema()->metadata();
    EXPECT_EQ(*metadata.Get("knotwright.snapshot_policy"), "knotwright-epistemic-snapshot/1");
    EXPECT_EQ(*metadata.Get("knotwright.snapshot_fingerprint"), hex_of(digest->data(), 32));
    auto fingerprints = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(table.column(14));
    for (int64_t i = 0; i < table.num_rows(); ++i) {
      EXPECT_EQ(hex_of(fingerprints->GetValue(i), 32), hex_of(digest->data(), 32));
    }
    // The same rows and cutoff build the same table; built directly with that fingerprint it is
    // the sealed one.
    auto direct = build_epistemic_snapshot(rows_of, cutoff, *digest, true);
    ASSERT_TRUE(direct);
    EXPECT_TRUE((*direct)->Equals(table, true));
  }
  auto at_20 = seal_epistemic_snapshot(*rows, 20);
  auto at_21 = seal_epistemic_snapshot(*rows, 21);
  ASSERT_TRUE(at_20 && at_21);
  // The rows are equal here, so the difference comes from the cutoff, which is part of the
  // digested columns.
  EXPECT_NE(*(*at_20)->schema()->metadata()->Get("knotwright.snapshot_fingerprint"),
            *(*at_21)->schema()->metadata()->Get("knotwright.snapshot_fingerprint"));

  // The group row leaves the assertion fields null and its lists empty; a leading 0x0a is "0a".
  Sha256Digest fingerprint{};
  fingerprint[0] = 0x0a;
  // The builder writes the digest it is handed and does not compare it with the table's contents,
  // so a made-up value can be used to check the hex form.
  auto built = build_epistemic_snapshot(*rows, 20, fingerprint, true);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->get()->schema()->metadata()->Get("knotwright.snapshot_fingerprint")->substr(0, 4),
            "0a00");
  const auto& table = **built;
  // Row 0 is the assertion and row 1 the group; nulls are expected on opposite sides for the two
  // kinds of row.
  EXPECT_TRUE(table.GetColumnByName("assertion_uuid")->IsNull(1));
  EXPECT_TRUE(table.GetColumnByName("status")->IsNull(1));
  EXPECT_TRUE(table.GetColumnByName("group_uuid")->IsNull(0));
  EXPECT_TRUE(table.GetColumnByName("question_key")->IsNull(0));
  auto history = std::static_pointer_cast<arrow::ListArray>(
      table.GetColumnByName("reasoning_history_uuids"));
  EXPECT_EQ(history->value_length(0), 1);
  // An empty list and a null list are different cells in Arrow, so both the validity and the
  // length are checked.
  EXPECT_FALSE(history->IsNull(1));
  EXPECT_EQ(history->value_length(1), 0);
  auto plain = build_epistemic_snapshot(*rows, 20, fingerprint, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->schema()->metadata(), nullptr);
}

}  // namespace
}  // namespace kw::knowledge
