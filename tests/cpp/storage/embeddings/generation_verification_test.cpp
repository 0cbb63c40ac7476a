#include "storage/embeddings/generation_verification.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "storage/embeddings/embedding_publication.h"
#include "storage/embeddings/vector_batch.h"
#include "storage/temp_dir.h"

#include "embedding_test_descriptor.h"

namespace kw::storage::generation_verification_test {
namespace fs = std::filesystem;
namespace {

using testing::descriptor;

EmbeddingPublicationRequest request() {
  UnsortedVectorRows rows;
  for (uint8_t n = 1; n <= 3; ++n) {
    Uuid::Bytes b{};
    b[15] = n;
    rows.uuids.emplace_back(b);
    rows.values.insert(rows.values.end(), {float(n), 1.0f});
  }
  std::set<Uuid> eligible(rows.uuids.begin(), rows.uuids.end());
  auto batch = build_complete_vector_batch(rows, eligible, 2, EmbeddingNormalization::kNone,
                                           EmbeddingArtifactLimits{});
  EXPECT_TRUE(batch.has_value());
  return EmbeddingPublicationRequest{
      descriptor(), std::move(*batch),
      embedding_current_source(1, Sha256Digest{1}, Sha256Digest{2}, 3), 10, 10, {}};
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the vectors file again as a new file of `bytes`, one bit of them flipped when
// `changed`: a file of another identity, which is verified again rather than taken from what
// this process verified.
void rewrite_vectors(const fs::path& generation_dir, std::string bytes, bool changed) {
  if (changed) bytes[bytes.size() / 2] ^= 0x01;
  const fs::path fresh = generation_dir / "vectors.parquet.new";
  std::ofstream(fresh, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  fs::rename(fresh, generation_dir / "vectors.parquet");
}

// A runner on a thread of the test's own, counting the work it was handed.
BesideRunner counting_runner(std::atomic<int>& handed) {
  return [&handed](std::function<void()> work) -> std::function<void()> {
    ++handed;
    auto thrown = std::make_shared<std::exception_ptr>();
    auto thread = std::make_shared<std::jthread>([work = std::move(work), thrown] {
      try {
        work();
      } catch (...) {
        *thrown = std::current_exception();
      }
    });
    return [thread, thrown] {
      thread->join();
      if (*thrown) std::rethrow_exception(*thrown);
    };
  };
}

// Hashing beside the decoding on the caller's runner, on Arrow's pool, or in order under a
// progress check gives one answer, for a sound file and for a changed one alike.
TEST(GenerationVerificationTest, EveryWayOfHashingGivesTheSameAnswer) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  auto published = publish_embedding_generation(root, request(), {});
  ASSERT_TRUE(published.has_value()) << published.error().to_string();
  const fs::path generation_dir = published->generation.generation_dir;
  const Sha256Digest compatibility = *compatibility_id_of_descriptor(descriptor());
  const Sha256Digest generation = published->generation.manifest.generation_id;
  const fs::path lineage = generation_dir.parent_path().parent_path();
  const std::string original = read_bytes(generation_dir / "vectors.parquet");

  std::atomic<int> handed = 0;
  int checks = 0;
  struct Way {
    const char* name;
    BesideRunner beside;
    EmbeddingCheck check;
  };
  const Way ways[] = {
      {"runner", counting_runner(handed), {}},
      {"arrow pool", {}, {}},
      {"in order", {}, [&checks]() -> SearchResult<void> {
         ++checks;
         return {};
       }},
  };
  for (const bool changed : {false, true}) {
    std::optional<std::string> first;
    for (const Way& way : ways) {
      rewrite_vectors(generation_dir, original, changed);
      auto verified = verify_embedding_generation(lineage, descriptor(), compatibility,
                                                  generation, EmbeddingArtifactLimits{},
                                                  way.check, way.beside);
      const std::string answer =
          verified ? "verified " + digest_hex(verified->manifest.content_digest)
                   : verified.error().to_string();
      EXPECT_EQ(verified.has_value(), !changed) << way.name << ": " << answer;
      if (!first) first = answer;
      EXPECT_EQ(answer, *first) << way.name;
    }
  }
  EXPECT_EQ(handed.load(), 2);
  EXPECT_GT(checks, 0);
}

// A file of several row groups is hashed from its mapping while its groups are decoded from it
// side by side: a byte flipped in its header, its rows or its footer fails on the fingerprint,
// as it did when each read the file on its own, whichever way the file is hashed.
TEST(GenerationVerificationTest, AFlippedByteOfAFileOfSeveralRowGroupsFailsOnTheFingerprint) {
  constexpr uint64_t d = 2048;  // 1024 rows a row group
  constexpr size_t kRows = 2100;
  EmbeddingCompatibilityDescriptor wide = descriptor();
  wide.dimensions = d;
  UnsortedVectorRows rows;
  for (size_t i = 1; i <= kRows; ++i) {
    Uuid::Bytes b{};
    b[14] = static_cast<uint8_t>(i >> 8);
    b[15] = static_cast<uint8_t>(i);
    rows.uuids.emplace_back(b);
    for (uint64_t k = 0; k < d; ++k) rows.values.push_back(static_cast<float>((i + k) % 7) + 0.5f);
  }
  std::set<Uuid> eligible(rows.uuids.begin(), rows.uuids.end());
  auto batch = build_complete_vector_batch(rows, eligible, d, EmbeddingNormalization::kNone,
                                           EmbeddingArtifactLimits{});
  ASSERT_TRUE(batch.has_value());
  testing::TempDir dir;
  auto published = publish_embedding_generation(
      dir.path(),
      EmbeddingPublicationRequest{
          wide, std::move(*batch),
          embedding_current_source(1, Sha256Digest{1}, Sha256Digest{2}, kRows), 10, 10, {}},
      {});
  ASSERT_TRUE(published.has_value()) << published.error().to_string();
  const fs::path generation_dir = published->generation.generation_dir;
  const fs::path lineage = generation_dir.parent_path().parent_path();
  const std::string original = read_bytes(generation_dir / "vectors.parquet");
  std::atomic<int> handed = 0;
  const EmbeddingCheck in_order = []() -> SearchResult<void> { return {}; };
  for (const size_t at : {size_t{8}, original.size() / 2, original.size() - 16}) {
    SCOPED_TRACE(at);
    std::string flipped = original;
    flipped[at] ^= 0x10;
    for (const int way : {0, 1, 2}) {
      const fs::path fresh = generation_dir / "vectors.parquet.new";
      std::ofstream(fresh, std::ios::binary)
          .write(flipped.data(), static_cast<std::streamsize>(flipped.size()));
      fs::rename(fresh, generation_dir / "vectors.parquet");
      auto verified = verify_embedding_generation(
          lineage, wide, *compatibility_id_of_descriptor(wide),
          published->generation.manifest.generation_id, EmbeddingArtifactLimits{},
          way == 2 ? in_order : EmbeddingCheck{},
          way == 0 ? counting_runner(handed) : BesideRunner{});
      ASSERT_FALSE(verified.has_value()) << way;
      EXPECT_NE(verified.error().to_string().find(
                    "vector file fingerprint does not match generation manifest"),
                std::string::npos)
          << way << ": " << verified.error().to_string();
    }
  }
  EXPECT_EQ(handed.load(), 3);
}

// What the work throws beside the caller (a refused allocation among it) reaches the caller,
// whose engine turns it into the resource error.
TEST(GenerationVerificationTest, TheRunnersFailureReachesTheCaller) {
  testing::TempDir dir;
  auto published = publish_embedding_generation(dir.path(), request(), {});
  ASSERT_TRUE(published.has_value()) << published.error().to_string();
  const fs::path generation_dir = published->generation.generation_dir;
  rewrite_vectors(generation_dir, read_bytes(generation_dir / "vectors.parquet"), false);
  const BesideRunner refusing = [](std::function<void()>) -> std::function<void()> {
    return [] { throw std::bad_alloc(); };
  };
  EXPECT_THROW(verify_embedding_generation(generation_dir.parent_path().parent_path(),
                                           descriptor(),
                                           *compatibility_id_of_descriptor(descriptor()),
                                           published->generation.manifest.generation_id,
                                           EmbeddingArtifactLimits{}, {}, refusing),
               std::bad_alloc);
}

}  // namespace
}  // namespace kw::storage::generation_verification_test
