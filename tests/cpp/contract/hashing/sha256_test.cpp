#include "contract/hashing/sha256.h"

#include "contract/hashing/sha256_many.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

namespace kw::sha256_test {
namespace {

std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// Split points around every block and padding boundary: a prefix of whole blocks or not, a tail
// that leaves room for the length in the last block or spills into one more.
TEST(Sha256Test, PrefixedDigestsMatchTheWholeMessage) {
  const size_t prefix_sizes[] = {0, 1, 54, 55, 56, 63, 64, 65, 119, 120, 128, 130};
  const size_t tail_sizes[] = {0, 1, 7, 8, 9, 55, 56, 63, 64, 65, 127, 128, 200};
  for (const size_t p : prefix_sizes) {
    for (const size_t t : tail_sizes) {
      const auto message = pattern_bytes(p + t, static_cast<uint32_t>(p * 1000 + t));
      const Sha256Digest want = sha256(std::span<const uint8_t>(message));
      Sha256WithPrefix prefixed(std::span<const uint8_t>(message).first(p));
      const auto tail = std::span<const uint8_t>(message).subspan(p);
      for (const bool accelerated : {true, false}) {
        prefixed.set_accelerated(accelerated);
        EXPECT_EQ(prefixed.digest(tail), want)
            << "prefix " << p << ", tail " << t << ", accelerated " << accelerated;
      }
    }
  }
}

using Route = Sha256ManyWithPrefix::Route;

// The split points above for many tails of one length, on every route: pairs or lanes hashed at
// once, some left over, a last block shared by every message or reached by the tails, and tails
// too long to group.
class Sha256ManyRouteTest : public testing::TestWithParam<Route> {};

TEST_P(Sha256ManyRouteTest, ManyPrefixedDigestsMatchTheWholeMessages) {
  if (!Sha256ManyWithPrefix::supported(GetParam())) {
    Sha256ManyWithPrefix many({}, 8);
    EXPECT_FALSE(many.set_route(GetParam())) << "took a route the processor lacks";
    GTEST_SKIP() << "not on this processor";
  }
  const size_t prefix_sizes[] = {0, 1, 54, 55, 56, 63, 64, 65, 119, 120, 128, 130};
  const size_t tail_sizes[] = {0, 1, 7, 8, 9, 32, 55, 56, 63, 64, 65, 127, 128, 200};
  // Around the widths of a pair, eight lanes and sixteen.
  const size_t counts[] = {0, 1, 2, 5, 7, 8, 9, 15, 16, 17, 33};
  constexpr size_t kMost = 33;
  Sha256Digest guard;
  guard.fill(0xAB);
  for (const size_t p : prefix_sizes) {
    const auto prefix = pattern_bytes(p, static_cast<uint32_t>(p));
    for (const size_t t : tail_sizes) {
      std::vector<uint8_t> tails;
      std::vector<Sha256Digest> want;
      for (size_t k = 0; k < kMost; ++k) {
        const auto tail = pattern_bytes(t, static_cast<uint32_t>(p * 1000 + t * 10 + k));
        tails.insert(tails.end(), tail.begin(), tail.end());
        std::vector<uint8_t> message = prefix;
        message.insert(message.end(), tail.begin(), tail.end());
        want.push_back(sha256(std::span<const uint8_t>(message)));
      }
      Sha256ManyWithPrefix many(prefix, t);
      ASSERT_TRUE(many.set_route(GetParam()));
      for (const size_t count : counts) {
        // Exactly `count` tails, so a read past them is one past the allocation.
        const std::vector<uint8_t> given(tails.begin(), tails.begin() + count * t);
        std::vector<Sha256Digest> got(count + 1, guard);
        many.digests(given.data(), count, got.data());
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + count, want.begin()))
            << "prefix " << p << ", tail " << t << ", count " << count;
        EXPECT_EQ(got[count], guard) << "wrote past the digests";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, Sha256ManyRouteTest,
                         testing::Values(Route::kPortable, Route::kShaPairs, Route::kAvx2Lanes,
                                         Route::kAvx512Lanes),
                         [](const testing::TestParamInfo<Route>& info) {
                           switch (info.param) {
                             case Route::kPortable:
                               return "Portable";
                             case Route::kShaPairs:
                               return "ShaPairs";
                             case Route::kAvx2Lanes:
                               return "Avx2Lanes";
                             case Route::kAvx512Lanes:
                               return "Avx512Lanes";
                           }
                           return "Unknown";
                         });

// The SHA instructions beat any lanes; of the lanes, the widest win.
TEST(Sha256Test, NewObjectsTakeTheFastestRoute) {
  Route want = Route::kPortable;
  for (const Route route : {Route::kAvx2Lanes, Route::kAvx512Lanes, Route::kShaPairs}) {
    if (Sha256ManyWithPrefix::supported(route)) want = route;
  }
  EXPECT_EQ(Sha256ManyWithPrefix::fastest(), want);
}

TEST(Sha256Test, PrefixedDigestKnownValues) {
  struct Case {
    std::string_view prefix;
    std::string_view tail;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"ab", "c", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighij", "hijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    const auto bytes = [](std::string_view s) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    Sha256WithPrefix prefixed(bytes(c.prefix));
    for (const bool accelerated : {true, false}) {
      prefixed.set_accelerated(accelerated);
      EXPECT_EQ(digest_hex(prefixed.digest(bytes(c.tail))), c.hex) << c.prefix << c.tail;
    }
  }
}

}  // namespace
}  // namespace kw::sha256_test

namespace kw {
namespace {

// A digest refused the memory for its context ends with std::bad_alloc, as any refused
// allocation does, never by using the context OpenSSL could not set up. Run in a child on a
// thread of its own whose allocator has nothing left under an address-space cap.
TEST(Sha256Test, ADigestRefusedItsMemoryEndsWithBadAlloc) {
  struct Case {
    const char* name;
    int (*digest)();  // 1 when answered rightly, 2 when refused with std::bad_alloc
  };
  const Case cases[] = {
      {"one-shot",
       [] {
         const auto d = sha256(std::string_view("abc"));
         return d[0] == 0xba && d[31] == 0xad ? 1 : 3;
       }},
      {"incremental",
       [] {
         Sha256Hasher hasher;
         hasher.update(std::string_view("abc"));
         const auto d = hasher.finish();
         return d[0] == 0xba && d[31] == 0xad ? 1 : 3;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<int> answer{0};
      std::atomic<bool> touched{false};
      std::thread refused([&] {
        // The thread's own thread-locals are made at its start, before the cap: the C library
        // ends the process when it cannot record one's destructor.
        static_cast<void>(c.digest());
        touched = true;
        while (answer.load() == 0) ::usleep(1000);
        // Everything the allocator can still give, largest first, kept in a list of itself.
        void* held = nullptr;
        for (const size_t size : {size_t{1} << 20, size_t{4096}, size_t{256}, size_t{16}}) {
          while (void* block = std::malloc(size)) {
            *static_cast<void**>(block) = held;
            held = block;
          }
        }
        int got = 0;
        try {
          got = c.digest();
        } catch (const std::bad_alloc&) {
          got = 2;
        }
        while (held != nullptr) {
          void* next = *static_cast<void**>(held);
          std::free(held);
          held = next;
        }
        answer = got;
      });
      while (!touched.load()) ::usleep(1000);
      long pages = 0;
      FILE* statm = std::fopen("/proc/self/statm", "r");
      if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) ::_exit(10);
      std::fclose(statm);
      const rlimit cap{static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE), RLIM_INFINITY};
      if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(11);
      answer = -1;
      refused.join();
      ::_exit(answer.load());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_TRUE(WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 2) << WEXITSTATUS(status);
  }
}

}  // namespace
}  // namespace kw
