/*
 * Wipes secret bytes with OPENSSL_cleanse and keeps them in SecretBuffer, an owning byte buffer in
 * which each path that drops contents (shrinking, assigning, growing, clearing, moving into,
 * destroying) zeroes them first. Freeing goes through release(), which wipes the whole block up to
 * the capacity before delete[]. grow_to copies the live bytes to a new block and only then
 * releases the old one.
 */
#include "agent-core/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace brenvia {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void zeroize_secret_text(std::string& text) noexcept {
  // Bytes between size() and capacity() may hold the tail of earlier, longer contents; widening to the
  // capacity never reallocates, so the whole allocation is reached.
  text.resize(text.capacity());
  secure_zero(text.data(), text.size());
  text.clear();
}

void zeroize_secret_bytes(std::vector<std::uint8_t>& bytes) noexcept {
  // As for strings: the tail up to the capacity is wiped too, and the vector ends empty with its
  // capacity kept.
  bytes.resize(bytes.capacity());
  secure_zero(bytes.data(), bytes.size());
  bytes.clear();
}

// Through resize, so the bytes start as zeros.
SecretBuffer::SecretBuffer(std::size_t size) { resize(size); }

SecretBuffer::SecretBuffer(std::string_view text) { append(text); }

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBuffer::~SecretBuffer() { release(); }

// The source is left empty, so its destructor has nothing to wipe or free.
SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // The old block is wiped and freed before the other's is taken over; the self check keeps a
    // self-move from wiping what it would adopt.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer SecretBuffer::take(std::string& text) {
  // The bytes are copied before the string is wiped, so the string ends empty and zeroed while the
  // copy lives on.
  SecretBuffer buffer(std::string_view{text});
  zeroize_secret_text(text);
  return buffer;
}

void SecretBuffer::append(std::string_view text) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::uint8_t* source = bytes.data();
  if (bytes.size() > capacity_ - size_) {
    // Appending part of itself: the source moves with the contents.
    const bool own = data_ != nullptr && source >= data_ && source < data_ + capacity_;
    const std::size_t offset = own ? static_cast<std::size_t>(source - data_) : 0;
    // Capacity at least doubles: size 3 of capacity 4 plus 5 bytes grows to max(8, 8) = 8.
    grow_to(std::max(size_ + bytes.size(), capacity_ * 2));
    // grow_to has freed the old block, so the pointer is rebuilt from the saved offset.
    if (own) source = data_ + offset;
  }
  std::memcpy(data_ + size_, source, bytes.size());
  size_ += bytes.size();
}

void SecretBuffer::push_back(std::uint8_t byte) { append(std::span<const std::uint8_t>(&byte, 1)); }

void SecretBuffer::assign(std::string_view text) {
  // A shorter new value would leave part of the old one in place, so all of it is wiped; the block
  // is reused.
  secure_zero(data_, size_);
  size_ = 0;
  append(text);
}

void SecretBuffer::assign(std::span<const std::uint8_t> bytes) {
  secure_zero(data_, size_);
  size_ = 0;
  append(bytes);
}

void SecretBuffer::resize(std::size_t size) {
  // Grows to exactly the requested size, without append's doubling.
  if (size > capacity_) grow_to(size);
  if (size > size_) {
    std::memset(data_ + size_, 0, size - size_);
  } else {
    secure_zero(data_ + size, size_ - size);
  }
  size_ = size;
}

void SecretBuffer::reserve(std::size_t capacity) {
  if (capacity > capacity_) grow_to(capacity);
}

// Unlike std containers, clear frees the block too.
void SecretBuffer::clear() noexcept { release(); }

void SecretBuffer::grow_to(std::size_t capacity) {
  auto* fresh = new std::uint8_t[capacity];
  // release() resets size_, so the size is saved first; if new throws, the buffer is left as it
  // was.
  const std::size_t size = size_;
  if (size != 0) std::memcpy(fresh, data_, size);
  release();
  data_ = fresh;
  size_ = size;
  capacity_ = capacity;
}

void SecretBuffer::release() noexcept {
  if (data_ != nullptr) {
    // The whole block: bytes past size_ may hold contents that were cut off earlier.
    secure_zero(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace brenvia
