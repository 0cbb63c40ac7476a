/*
 * Writes the JSON bodies for reranking, document embedding and query embedding under a byte limit.
 * Each builder opens the root object through body_writer, adds its own fields and hands the writer
 * to finish, which appends the shared provider settings, closes the root and checks the limit once
 * for the whole body.
 */
#include "providers/openrouter_request_body.h"

#include <limits>

#include "contract/json/json_writer.h"

namespace kw::providers {
namespace {

// The limit is clamped before the cast because size_t may be narrower than uint64_t: with 32 bits,
// 2^32 + 10 would otherwise shrink to 10.
JsonWriter body_writer(uint64_t max_bytes) {
  return JsonWriter::bounded(static_cast<size_t>(
      std::min<uint64_t>(max_bytes, std::numeric_limits<size_t>::max() - 1)));
}

// The service may neither route the request to another provider nor keep its texts.
std::optional<std::string> finish(JsonWriter& writer) {
  writer.key("provider")
      .begin_object()
      .field_bool("allow_fallbacks", false)
      .field("data_collection", "deny")
      .end_object()
      .end_object();
  // Checked after the last write, so the closing braces count towards the limit too.
  if (writer.limit_exceeded()) return std::nullopt;
  return std::move(writer).take();
}

void texts(JsonWriter& writer, std::span<const std::string_view> items) {
  writer.begin_array();
  for (const auto text : items) writer.string(text);
  writer.end_array();
}

}  // namespace

std::optional<std::string> rerank_request_body(std::string_view model, std::string_view query,
                                               std::span<const std::string_view> documents,
                                               uint64_t max_bytes) {
  auto writer = body_writer(max_bytes);
  writer.begin_object().field("model", model).field("query", query).key("documents");
  texts(writer, documents);
  // Equal to the number of documents, so the request asks for a ranking of the full list and not
  // of a shorter top part.
  writer.field_u64("top_n", documents.size());
  return finish(writer);
}

std::optional<std::string> document_embedding_request_body(
    std::string_view model, std::span<const std::string_view> inputs, uint64_t max_bytes) {
  auto writer = body_writer(max_bytes);
  writer.begin_object().field("model", model).key("input");
  texts(writer, inputs);
  return finish(writer);
}

std::optional<std::string> query_embedding_request_body(std::string_view model,
                                                        std::string_view input,
                                                        uint64_t max_bytes) {
  auto writer = body_writer(max_bytes);
  // The input is a plain string here, while the document body sends an array even for a single
  // text.
  writer.begin_object().field("model", model).field("input", input);
  return finish(writer);
}

}  // namespace kw::providers
