// The canonical bytes a composite request's identity is computed over.
#include "composite/composite_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "composite/composite_validation.h"

namespace kw::composite::request_test {
namespace {

using L = ir::LiteralValue;

// Builds a UUID whose version nibble is 7 and whose variant bits are 10. The tag fills byte 0, so
// different tags give different UUIDs.
Uuid v7(uint8_t tag) {
  Uuid::Bytes b{};
  b[0] = tag;
  b[6] = 0x70;
  b[8] = 0x80;
  return Uuid(b);
}

GraphMutation create_node(uint8_t tag, PropertyMap props = {}, std::string label = "Person") {
  GraphMutation m;
  m.kind = MutationKind::kCreateNode;
  m.uuid = v7(tag);
  m.label = std::move(label);
  m.properties = std::move(props);
  return m;
}

// Without a value the mutation holds Null. That serves both a removal and a set to null, which the
// kind alone tells apart.
GraphMutation property(MutationKind kind, uint8_t tag, std::string name, L value = L::Null{}) {
  GraphMutation m;
  m.kind = kind;
  m.uuid = v7(tag);
  m.property = std::move(name);
  m.value = std::move(value);
  return m;
}

// A failure is recorded here and an all-zero digest returned, so the calling test runs on but is
// already marked as failed.
Sha256Digest identity_of(const CompositeTransactionRequest& request) {
  auto id = composite_request_identity(request);
  EXPECT_TRUE(id) << id.error();
  return id ? *id : Sha256Digest{};
}

bool contains(const std::vector<uint8_t>& bytes, std::string_view needle) {
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

TEST(CompositeRequestTest, EmptyPayloadLengths) {
  CompositeTransactionRequest request;
  request.operation_uuid = v7(1);
  auto bare = composite_request_payload(request);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->size(), 153u);
  request.actor_uuid = v7(2);
  auto with_actor = composite_request_payload(request);
  ASSERT_TRUE(with_actor);
  // The actor adds exactly its 16 UUID bytes, 153 + 16 = 169, so whatever the payload writes about
  // an absent actor takes as much room as it does for a present one.
  EXPECT_EQ(with_actor->size(), 169u);
  auto mutations = composite_mutation_bytes({});
  ASSERT_TRUE(mutations);
  EXPECT_EQ(mutations->size(), 16u);
}

TEST(CompositeRequestTest, WhatTheIdentityDependsOn) {
  // Each call builds a new request, so a case can edit its own without touching the reference or
  // the cases after it.
  const auto base = [] {
    CompositeTransactionRequest r;
    r.operation_uuid = v7(1);
    r.graph_mutations = {create_node(3, {{"a", L::Int{1}}}), create_node(4)};
    return r;
  };
  const Sha256Digest reference = identity_of(base());
  struct Case {
    const char* name;
    std::function<void(CompositeTransactionRequest&)> change;
    bool same;
  };
  const double nan_a = std::numeric_limits<double>::quiet_NaN();
  // Negation flips the sign bit, so the two values have different bits though both are NaN. Both
  // must lead to one identity.
  const double nan_b = -std::numeric_limits<double>::quiet_NaN();
  // The operation UUID is the one change here that leaves the identity alone. Order counts, so
  // swapping two mutations gives another identity, and so does type: Int 1 and Float 1.0 differ
  // although the numbers are equal.
  const Case cases[] = {
      {"another operation UUID", [](auto& r) { r.operation_uuid = v7(9); }, true},
      {"mutations swapped",
       [](auto& r) { std::swap(r.graph_mutations[0], r.graph_mutations[1]); }, false},
      {"an actor", [](auto& r) { r.actor_uuid = v7(8); }, false},
      {"1.0 for the integer 1",
       [](auto& r) { r.graph_mutations[0].properties["a"] = L::Float{1.0}; }, false},
      {"a label one byte longer", [](auto& r) { r.graph_mutations[1].label += "x"; }, false},
  };
  for (const auto& c : cases) {
    auto r = base();
    c.change(r);
    EXPECT_EQ(identity_of(r) == reference, c.same) << c.name;
  }
  // Zero signs and NaN payloads do not matter.
  auto zero = base(), negative = base(), nan1 = base(), nan2 = base();
  zero.graph_mutations[0].properties["z"] = L::Float{0.0};
  negative.graph_mutations[0].properties["z"] = L::Float{-0.0};
  nan1.graph_mutations[0].properties["z"] = L::Float{nan_a};
  nan2.graph_mutations[0].properties["z"] = L::Float{nan_b};
  EXPECT_EQ(identity_of(zero), identity_of(negative));
  EXPECT_EQ(identity_of(nan1), identity_of(nan2));
}

TEST(CompositeRequestTest, MutationBytes) {
  // Names in byte order: "a", "ab", "b".
  auto props = composite_mutation_bytes(
      {create_node(3, {{"b", L::Int{1}}, {"ab", L::Int{1}}, {"a", L::Int{1}}})});
  ASSERT_TRUE(props);
  // Each name follows its length as eight big-endian bytes. Searching for the length 1 plus the
  // letter finds the whole name "a" and not the start of "ab". The explicit size 9 is needed
  // because the literal holds zero bytes, at which a string built from the pointer alone would
  // end.
  const std::string bytes(props->begin(), props->end());
  EXPECT_LT(bytes.find(std::string("\0\0\0\0\0\0\0\1a", 9)), bytes.find("ab"));
  EXPECT_LT(bytes.find("ab"), bytes.find(std::string("\0\0\0\0\0\0\0\1b", 9)));

  // A set with a null value ends in tag 0; a removal ends with the name.
  auto set = composite_mutation_bytes({property(MutationKind::kSetNodeProperty, 3, "p")});
  auto removal = composite_mutation_bytes({property(MutationKind::kRemoveNodeProperty, 3, "p")});
  ASSERT_TRUE(set && removal);
  EXPECT_EQ(set->back(), 0);
  // The two differ by the one tag byte of the null value, so a removal and a set to null can't
  // have the same bytes.
  EXPECT_EQ(set->size(), removal->size() + 1);
  EXPECT_EQ(removal->back(), 'p');

  // Lists keep their nesting.
  L::List inner;
  inner.items = {L::Str{"x"}};
  L::List outer;
  outer.items = {L(inner), L::Int{2}};
  L::List flat;
  flat.items = {L::Str{"x"}, L::Int{2}};
  auto nested = composite_mutation_bytes({property(MutationKind::kSetNodeProperty, 3, "p", outer)});
  auto plain = composite_mutation_bytes({property(MutationKind::kSetNodeProperty, 3, "p", flat)});
  ASSERT_TRUE(nested && plain);
  // Both lists hold the leaves "x" and 2 in the same order, [["x"], 2] against ["x", 2]. Bytes
  // that listed only the leaves would be equal here.
  EXPECT_NE(*nested, *plain);
}

TEST(CompositeRequestTest, ExtensionMarkerOnlyWithExtensionRows) {
  CompositeTransactionRequest request;
  request.operation_uuid = v7(1);
  auto plain = composite_request_payload(request);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(contains(*plain, "KWEX"));
  auto ref = knowledge::AssertionGraphRef::make(v7(5), v7(6), knowledge::GraphRefKind::kNode,
                                                knowledge::GraphRefRole::kSubject, 0);
  ASSERT_TRUE(ref);
  request.knowledge.assertion_graph_refs = {*ref};
  auto extended = composite_request_payload(request);
  ASSERT_TRUE(extended) << extended.error();
  EXPECT_TRUE(contains(*extended, "KWEX"));
  // One row makes the payload grow by 4 + 8 + 52 = 64 bytes, of which the marker takes the
  // first-named 4. Without rows nothing is added, not even an empty count.
  EXPECT_EQ(extended->size(), plain->size() + 4 + 8 + 52);
}

TEST(CompositeRequestTest, LabelAtTheTextLimit) {
  CompositeTransactionRequest request;
  request.operation_uuid = v7(1);
  // The limit is inclusive: 16777216 bytes still pass, and the one byte pushed below makes
  // 16777217 and fails. The error must give both numbers.
  request.graph_mutations = {create_node(3, {}, std::string(kCanonicalTextLimit, 'a'))};
  EXPECT_TRUE(composite_request_identity(request));
  request.graph_mutations[0].label.push_back('a');
  auto over = composite_request_identity(request);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), KwError::Kind::kValidation);
  EXPECT_EQ(over.error().message(),
            "canonical limit exceeded for text: observed 16777217, limit 16777216");
}

TEST(CompositeRequestTest, ReasoningChains) {
  // Builds record tag on the given assertion, superseding record prior if there is one. The other
  // arguments are the same in every row, so only the links and identities decide a case.
  const auto row = [](uint8_t tag, uint8_t assertion, std::optional<uint8_t> prior) {
    auto r = knowledge::ReasoningRecord::make(
        v7(tag), v7(assertion), knowledge::ReasoningKind::kLogicalInference,
        knowledge::ReasoningContentFormat::kTextPlain, "why",
        prior ? std::optional(v7(*prior)) : std::nullopt, v7(99), 10);
    EXPECT_TRUE(r);
    return *r;
  };
  struct Case {
    std::vector<knowledge::ReasoningRecord> rows;
    std::string error;  // empty: passes
  };
  const std::string prefix = "invalid composite participant: ";
  // In the first case 1 supersedes 2 and 2 supersedes 1, which closes a cycle. In the second the
  // link leads from assertion 50 to assertion 51. In the third, record 7 is not among the rows,
  // and that passes: a prior outside the given rows is no error. The last repeats one UUID.
  const Case cases[] = {
      {{row(1, 50, 2), row(2, 50, 1)},
       prefix + "invalid knowledge reasoning.supersedes_reasoning_uuid: cycle is forbidden"},
      {{row(1, 50, 2), row(2, 51, std::nullopt)},
       prefix + "invalid knowledge reasoning.supersedes_reasoning_uuid: cross-assertion "
                "amendment is forbidden"},
      {{row(1, 50, 7)}, ""},
      {{row(1, 50, std::nullopt), row(1, 50, std::nullopt)},
       prefix + "duplicate knowledge identity: reasoning_uuid"},
  };
  for (const auto& c : cases) {
    auto checked = validate_composite_reasoning(c.rows);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

TEST(CompositeRequestTest, VersionSevenCheck) {
  struct Case {
    uint8_t byte6;
    bool passes;
  };
  // The version is the high nibble of byte 6, so 0x70 and 0x7F both count as 7, while 0x40 is 4
  // and 0x80 is 8. The low nibble is free. Byte 8 stays zero in all four, so passing does not
  // depend on the variant bits.
  for (const Case c : {Case{0x70, true}, Case{0x7F, true}, Case{0x40, false}, Case{0x80, false}}) {
    Uuid::Bytes b{};
    b[6] = c.byte6;
    EXPECT_EQ(require_v7_identity(Uuid(b), "node identity").has_value(), c.passes) << int(c.byte6);
  }
}

}  // namespace
}  // namespace kw::composite::request_test
