#include "machine_control/machine_agent_state.hpp"

#include "agent-core/crypto.hpp"

#include <array>
#include <chrono>
#include <cstring>

namespace brenvia::service {
namespace {

// A fresh seed per map: random bytes, or the clock when the random source fails (the memory still works, only
// its spread is then guessable).
std::uint64_t fresh_seed() noexcept {
  std::array<std::uint8_t, 8> bytes{};
  std::uint64_t seed = 0;
  if (random_fill(bytes)) {
    std::memcpy(&seed, bytes.data(), sizeof seed);
  } else {
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return seed;
}

}  // namespace

std::size_t SeededTextHash::operator()(std::string_view text) const noexcept {
  // FNV-1a over the seed's bytes, then the text: cheap, and the seed changes every bucket choice.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(seed >> shift));
  for (const char c : text) mix(static_cast<unsigned char>(c));
  return static_cast<std::size_t>(hash ^ (hash >> 29));
}

MachineAgentState::MachineAgentState(std::string session_id)
    : bridge_session_id(std::move(session_id)), command_results(0, SeededTextHash{fresh_seed()}) {}

}  // namespace brenvia::service
