#include "contract/yaml_event_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/yaml_events.h"
#include "ontology/doc_reader.h"

namespace kw::yaml_event_source_test {
namespace {

// `levels` open collections, flow or block style, closed again when `closed`.
std::string nested(int levels, bool flow, bool closed) {
  std::string text;
  if (flow) {
    text.assign(static_cast<size_t>(levels), '[');
    if (closed) text.append(static_cast<size_t>(levels), ']');
    return text;
  }
  for (int i = 0; i < levels; ++i) {
    text.append(static_cast<size_t>(2 * i), ' ');
    text += "- ";
    text += i + 1 == levels ? "x\n" : "\n";
  }
  return text;
}

// Both readers stop at the 128th open collection, also in a megabyte of "[" that libyaml would
// take minutes over, and accept 127.
TEST(YamlEventSourceTest, BothReadersBoundNestingAt127) {
  const std::string megabyte(1 << 20, '[');
  struct Case {
    std::string text;
    bool refused;
  };
  const std::vector<Case> cases = {
      {nested(127, true, true), false},
      {nested(128, true, true), true},
      {nested(127, false, true), false},
      {nested(128, false, true), true},
      {megabyte, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const config::YamlDocument config_doc = config::parse_yaml_document(c.text);
    ASSERT_EQ(config_doc.syntax_error.has_value(), c.refused) << "case " << i;
    if (c.refused) {
      EXPECT_TRUE(config_doc.syntax_error->starts_with("nesting exceeds 127 levels at line "))
          << *config_doc.syntax_error;
    }
  }
  // The ontology reader: the document is the first level, an unknown member holds the rest.
  for (const int inner : {126, 127}) {
    const std::string text =
        "ontology_id: o\nversion: v\nextra: " + nested(inner, true, true) + "\n";
    auto doc = ontology::read_ontology_doc_yaml(text);
    if (inner == 126) {
      EXPECT_TRUE(doc) << doc.error();
    } else {
      ASSERT_FALSE(doc);
      EXPECT_NE(doc.error().find("nesting exceeds 127 levels at line 3 column"),
                std::string::npos)
          << doc.error();
    }
  }
  auto huge = ontology::read_ontology_doc_yaml("extra: " + megabyte);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("nesting exceeds 127 levels"), std::string::npos) << huge.error();
}

TEST(YamlEventSourceTest, StopsAfterTheFirstError) {
  const std::string text = nested(200, true, false);
  YamlEventSource source(text);
  int events = 0;
  while (source.next()) ++events;
  // Stream start, document start and 127 sequence starts.
  EXPECT_EQ(events, 129);
  EXPECT_EQ(source.error(), "nesting exceeds 127 levels at line 1 column 128");
  EXPECT_FALSE(source.next());
}

}  // namespace
}  // namespace kw::yaml_event_source_test
