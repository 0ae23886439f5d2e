// Request ids: the client's own when usable, else new ones from a per-thread generator.
#include "platform/web/request_id.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <random>

namespace selatan::web {
namespace {

bool id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

// Seeded once per thread from the system's randomness; ids need to be unique across a fleet, not secret.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 g = [] {
    std::array<std::uint64_t, 4> seed{};
    if (getrandom(seed.data(), sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      std::random_device device;
      for (auto& s : seed) s = (std::uint64_t{device()} << 32) ^ device();
    }
    std::seed_seq sequence{seed[0], seed[1], seed[2], seed[3]};
    return std::mt19937_64(sequence);
  }();
  return g;
}

}  // namespace

bool usable_request_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id)
    if (!id_char(c)) return false;
  return true;
}

std::string new_request_id() {
  static constexpr char digits[] = "0123456789abcdef";
  auto& g = generator();
  std::string id(32, '0');
  for (int half = 0; half < 2; ++half) {
    std::uint64_t bits = g();
    for (int i = 0; i < 16; ++i, bits >>= 4) id[half * 16 + i] = digits[bits & 0xf];
  }
  return id;
}

std::string request_id_for(std::string_view sent) {
  return usable_request_id(sent) ? std::string(sent) : new_request_id();
}

}  // namespace selatan::web
