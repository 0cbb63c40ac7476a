#include "contract/uuid/uuid.h"
#include "contract/uuid/uuid_many.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "runtime/fork_safe_mutex.h"

namespace kw {

namespace {

// Reads what is left of `out` from a file; the bytes read so far.
size_t read_device(const char* path, std::span<uint8_t> out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done;
}

}  // namespace

void fill_random(std::span<uint8_t> out) {
  // Straight from the kernel: a library's generator keeps its state behind a lock, which a child
  // forked while another thread drew from it inherits held for good.
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;  // a kernel or sandbox without the call
    }
  }
  if (done < out.size()) done += read_device("/dev/urandom", out.subspan(done));
  if (done < out.size()) {
    std::random_device device;
    for (auto& b : out.subspan(done)) b = static_cast<uint8_t>(device());
  }
}

std::optional<Uuid> Uuid::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 16) return std::nullopt;
  Bytes b;
  std::memcpy(b.data(), bytes.data(), 16);
  return Uuid(b);
}

Uuid Uuid::new_v4() {
  Bytes b;
  fill_random(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

namespace {

// Ordering state every new UUID of the process passes, a forked child's too.
runtime::ForkSafeMutex v7_mutex;
Uuid::Bytes v7_last{};

// Raises `b` past `v7_last` by incrementing the counter bits (everything but the version nibble
// and the variant bits) of `v7_last` when the clock and random bits alone would not; the caller
// holds the lock.
void order_after_last(Uuid::Bytes& b) {
  if (b <= v7_last) {
    b = v7_last;
    for (int i = 15; i >= 0; --i) {
      if (i == 6) {
        const uint8_t low = static_cast<uint8_t>((b[6] & 0x0F) + 1);
        b[6] = static_cast<uint8_t>(0x70 | (low & 0x0F));
        if (low <= 0x0F) break;
        continue;
      }
      if (i == 8) {
        const uint8_t low = static_cast<uint8_t>((b[8] & 0x3F) + 1);
        b[8] = static_cast<uint8_t>(0x80 | (low & 0x3F));
        if (low <= 0x3F) break;
        continue;
      }
      if (++b[i] != 0) break;
    }
  }
  v7_last = b;
}

uint64_t now_unix_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void stamp_v7(Uuid::Bytes& b, uint64_t now_ms) {
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(now_ms >> (40 - 8 * i));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
}

}  // namespace

Uuid Uuid::new_v7() {
  // 48-bit millisecond timestamp, then a 12-bit and a 62-bit random field. Within one
  // millisecond the 74 random bits are replaced by an increment of the last value, so two calls
  // never go backwards even when the clock does.
  Bytes b;
  fill_random(b);
  stamp_v7(b, now_unix_ms());
  std::lock_guard lock(v7_mutex);
  order_after_last(b);
  return Uuid(b);
}

void fill_uuids_v7(std::span<uint8_t> out) {
  const size_t count = out.size() / 16;
  if (count == 0) return;
  // The random source costs far more per call than per byte.
  fill_random(out.first(count * 16));
  const uint64_t now_ms = now_unix_ms();
  std::lock_guard lock(v7_mutex);
  for (size_t k = 0; k < count; ++k) {
    Uuid::Bytes b;
    std::memcpy(b.data(), out.data() + 16 * k, 16);
    stamp_v7(b, now_ms);
    order_after_last(b);
    std::memcpy(out.data() + 16 * k, b.data(), 16);
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_simple(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  Uuid::Bytes b;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (size_t i = 0; i < 36; ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot) {
      if (text[i] != '-') return std::nullopt;
    } else {
      digits.push_back(text[i]);
    }
  }
  return parse_simple(digits);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 32) return parse_simple(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, 36));
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn)) {
    return parse_hyphenated(text.substr(kUrn.size()));
  }
  return std::nullopt;
}

std::string Uuid::to_simple_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes_) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string Uuid::to_string() const {
  const std::string s = to_simple_string();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20, 12);
}

}  // namespace kw

size_t std::hash<kw::Uuid>::operator()(const kw::Uuid& uuid) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, uuid.bytes().data(), 8);
  std::memcpy(&b, uuid.bytes().data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
