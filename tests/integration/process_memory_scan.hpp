// Looks for a secret in another process's memory the way an attacker with the machine's root would: every
// writable mapping of /proc/<pid>/maps read through /proc/<pid>/mem, searched for any 16-byte run of the
// secret in UTF-8 and in UTF-16LE (a shorter run says little; a longer one would miss a half-wiped copy).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::integration {

struct SecretSighting {
  std::string mapping;  // the maps line
  std::string form;     // "UTF-8" or "UTF-16LE"
  std::uint64_t address = 0;  // where the first run was found
  std::string around;         // the 64 bytes before it and the run, in hex: what kind of block holds the copy
};

inline std::string hex_bytes(const char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
    if (i + 1 < count) out += (i % 16 == 15) ? '|' : ' ';
  }
  return out;
}

inline std::string utf16le_of_ascii_or_utf8(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    char32_t c = b;
    std::size_t n = 1;
    if (b >= 0xF0) c = b & 0x07, n = 4;
    else if (b >= 0xE0) c = b & 0x0F, n = 3;
    else if (b >= 0xC0) c = b & 0x1F, n = 2;
    for (std::size_t k = 1; k < n && i + k < utf8.size(); ++k) c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    auto unit = [&out](std::uint16_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    if (c >= 0x10000) {
      unit(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

// Every sighting of a 16-byte run of `secret` (UTF-8 text) in the writable memory of `pid`.
inline std::vector<SecretSighting> find_secret_in_memory(pid_t pid, std::string_view secret) {
  constexpr std::size_t kRun = 16;
  std::vector<std::pair<std::string, std::string>> forms = {{"UTF-8", std::string(secret)},
                                                            {"UTF-16LE", utf16le_of_ascii_or_utf8(secret)}};
  std::vector<SecretSighting> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  constexpr std::uint64_t kChunk = 4 << 20;
  // Larger writable mappings are the address sanitizer's shadow (terabytes, mostly never touched): it holds
  // no program data, and the program's own heap, stacks and arenas stay far below this here.
  constexpr std::uint64_t kLargestScanned = 1ull << 30;
  std::string line;
  std::vector<char> chunk(kChunk + 2 * kRun);
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[1] != 'w') continue;
    const auto dash = range.find('-');
    const std::uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (to - from > kLargestScanned) continue;
    std::vector<std::optional<SecretSighting>> seen(forms.size());
    // Chunks overlap by a run's length (twice, for UTF-16), so no run is cut in two.
    for (std::uint64_t at = from; at < to; at += kChunk) {
      const std::uint64_t length = std::min<std::uint64_t>(kChunk + 2 * kRun, to - at);
      mem.clear();
      mem.seekg(static_cast<std::streamoff>(at));
      mem.read(chunk.data(), static_cast<std::streamsize>(length));
      const auto got = static_cast<std::size_t>(mem.gcount());
      for (std::size_t f = 0; f < forms.size(); ++f) {
        const std::string& bytes = forms[f].second;
        for (std::size_t start = 0; !seen[f] && start + kRun <= bytes.size(); ++start) {
          const void* hit = ::memmem(chunk.data(), got, bytes.data() + start, kRun);
          if (hit == nullptr) continue;
          const auto offset = static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data());
          const std::size_t before = std::min<std::size_t>(offset, 64);
          seen[f] = SecretSighting{line, forms[f].first, at + offset,
                                   hex_bytes(chunk.data() + offset - before, before + kRun)};
        }
      }
    }
    for (auto& sighting : seen) {
      if (sighting) found.push_back(std::move(*sighting));
    }
  }
  return found;
}

}  // namespace brenvia::integration
