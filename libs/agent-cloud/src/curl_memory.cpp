#include "agent-cloud/curl_memory.hpp"

#include "agent-core/secret.hpp"

#include <curl/curl.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace brenvia::cloud {
namespace {

void wiped_free(void* block) {
  if (block == nullptr) return;
  secure_zero(block, malloc_usable_size(block));
  std::free(block);
}

// Grows by moving to a new block and wiping the old one; a block that already holds `size` stays where it is.
void* wiped_realloc(void* block, size_t size) {
  if (block == nullptr) return std::malloc(size);
  const size_t held = malloc_usable_size(block);
  if (size <= held) return block;
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, held);
  wiped_free(block);
  return moved;
}

char* copied_text(const char* text) {
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

}  // namespace

void init_curl_with_wiped_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &std::malloc, &wiped_free, &wiped_realloc, &copied_text, &std::calloc);
  });
}

}  // namespace brenvia::cloud
