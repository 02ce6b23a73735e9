// Memory that holds a secret (device token, database password, header block, shipping body) and leaves no
// copy of it behind: every byte it ever held is overwritten with OPENSSL_cleanse before the memory is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvia {

// Overwrites the bytes with zeros in a way the compiler may not remove.
void secure_zero(void* data, std::size_t size) noexcept;
inline void secure_zero(std::span<std::uint8_t> bytes) noexcept { secure_zero(bytes.data(), bytes.size()); }

// Overwrites the whole allocation of `text` (also bytes beyond its size left from longer contents), then clears it.
void zeroize_secret_text(std::string& text) noexcept;
// The same for a byte vector.
void zeroize_secret_bytes(std::vector<std::uint8_t>& bytes) noexcept;

// A move-only growable byte buffer for secrets. Growing copies into a new block and wipes the old one, so no
// stale copy stays on the heap; clear(), reassignment and destruction wipe the contents.
class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  // `size` zero bytes (e.g. as the target of a decryption or a receive).
  explicit SecretBuffer(std::size_t size);
  explicit SecretBuffer(std::string_view text);
  explicit SecretBuffer(std::span<const std::uint8_t> bytes);
  ~SecretBuffer();

  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;

  // Copies `text` into a new buffer and wipes `text` (zeroize_secret_text), for secrets that arrive as strings.
  static SecretBuffer take(std::string& text);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  // The contents as text; valid until the buffer changes.
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  void append(std::string_view text);
  void append(std::span<const std::uint8_t> bytes);
  void push_back(std::uint8_t byte);
  // Replaces the contents, wiping the old ones.
  void assign(std::string_view text);
  void assign(std::span<const std::uint8_t> bytes);
  // Grows with zero bytes or shrinks (the bytes cut off are wiped).
  void resize(std::size_t size);
  void reserve(std::size_t capacity);
  // Wipes the contents and gives the memory back.
  void clear() noexcept;

 private:
  void grow_to(std::size_t capacity);
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Text that wipes itself, for a secret a record holds and compares (a label PDF's Base64). Copies are
// deep and wipe themselves too.
class SecretText {
 public:
  SecretText() noexcept = default;
  explicit SecretText(std::string_view text) : buffer_(text) {}
  explicit SecretText(SecretBuffer buffer) noexcept : buffer_(std::move(buffer)) {}
  SecretText(const SecretText& other) : buffer_(other.view()) {}
  SecretText& operator=(const SecretText& other) {
    if (this != &other) buffer_.assign(other.view());
    return *this;
  }
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&&) noexcept = default;

  std::string_view view() const noexcept { return buffer_.view(); }
  std::size_t size() const noexcept { return buffer_.size(); }
  bool empty() const noexcept { return buffer_.empty(); }
  // Replaces the contents (one copy), wiping the old ones.
  void assign(std::string_view text) { buffer_.assign(text); }
  const SecretBuffer& buffer() const noexcept { return buffer_; }

  friend bool operator==(const SecretText& a, const SecretText& b) noexcept { return a.view() == b.view(); }

 private:
  SecretBuffer buffer_;
};

}  // namespace brenvia
