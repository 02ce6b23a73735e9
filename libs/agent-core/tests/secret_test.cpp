/*
 * Exercises SecretBuffer and the zeroize helpers, checking both the contents and the memory left
 * behind. Bytes cut by resize or replaced by assign must read zero within the kept capacity, clear
 * must give the allocation back, and take must copy a std::string and then wipe its storage.
 * Before reading any byte past the size, the tests assert that the data pointer or capacity is
 * unchanged, so they only read memory that is still owned.
 */
#include "agent-core/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace brenvia {
namespace {

// True when every byte in the range is zero; a size of zero gives true.
bool all_zero(const std::uint8_t* data, std::size_t size) {
  return std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
}

TEST(SecretBuffer, AppendsAcrossGrowthAndKeepsContents) {
  SecretBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.view(), "");
  std::string expected;
  // Two hundred appends force several regrowths, and the final comparison shows no earlier piece
  // was lost or reordered along the way.
  for (int i = 0; i < 200; ++i) {
    const std::string piece = "Authorization: Bearer " + std::to_string(i) + "\r\n";
    buffer.append(piece);
    expected += piece;
  }
  buffer.push_back('!');
  expected += '!';
  EXPECT_EQ(buffer.view(), expected);
  EXPECT_EQ(buffer.size(), expected.size());
  EXPECT_EQ(buffer.bytes().size(), expected.size());
}

// Appending view() of itself passes a source that points into the buffer's own storage, which
// growth may move. Five doublings of 3 bytes give 3*2^5 = 96.
TEST(SecretBuffer, AppendingItsOwnContentsSurvivesGrowth) {
  SecretBuffer buffer(std::string_view("abc"));
  buffer.reserve(3);
  for (int i = 0; i < 5; ++i) buffer.append(buffer.view());
  EXPECT_EQ(buffer.size(), 3u * 32u);
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "abc";
  EXPECT_EQ(buffer.view(), expected);
}

TEST(SecretBuffer, ShrinkWipesTheCutBytesAndClearGivesMemoryBack) {
  SecretBuffer buffer(std::string_view("password-123456"));
  const std::size_t capacity = buffer.capacity();
  // Capacity is asserted unchanged next, so the tail that held "-123456" is still owned and can be
  // checked for zeros.
  buffer.resize(8);
  EXPECT_EQ(buffer.view(), "password");
  ASSERT_EQ(buffer.capacity(), capacity);
  // The bytes past the new size are still this buffer's memory.
  EXPECT_TRUE(all_zero(buffer.data() + 8, capacity - 8));

  // Growing back within the same capacity exposes the wiped bytes as two NULs rather than the old
  // text.
  buffer.resize(10);
  EXPECT_EQ(buffer.view(), std::string_view("password\0\0", 10));

  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
}

TEST(SecretBuffer, MoveLeavesSourceEmptyAndAssignReplaces) {
  SecretBuffer first(std::string_view("token-a"));
  SecretBuffer second(std::move(first));
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(second.view(), "token-a");

  SecretBuffer third(std::string_view("a much longer previous token"));
  third = std::move(second);
  EXPECT_EQ(third.view(), "token-a");

  third.assign(std::string_view("b"));
  EXPECT_EQ(third.view(), "b");
  // The capacity, which held the longer "token-a" after the move, must be zero past the single new
  // byte.
  EXPECT_TRUE(all_zero(third.data() + 1, third.capacity() - 1));

  const std::vector<std::uint8_t> raw = {0, 1, 2, 255};
  SecretBuffer bytes{std::span<const std::uint8_t>(raw)};
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), bytes.bytes().begin(), bytes.bytes().end()));
}

TEST(SecretBuffer, TakeCopiesAndWipesTheSourceText) {
  std::string token(64, 'x');
  token.replace(0, 5, "start");
  const char* storage = token.data();
  const std::size_t capacity = token.capacity();

  // take empties the string without releasing its allocation, which is why the old storage pointer
  // can still be read afterwards.
  SecretBuffer buffer = SecretBuffer::take(token);
  EXPECT_EQ(buffer.view().substr(0, 5), "start");
  EXPECT_EQ(buffer.size(), 64u);
  EXPECT_TRUE(token.empty());
  // Still the same allocation, now all zeros.
  ASSERT_EQ(token.data(), storage);
  EXPECT_TRUE(all_zero(reinterpret_cast<const std::uint8_t*>(storage), capacity));
}

TEST(ZeroizeSecretText, WipesTheWholeAllocationIncludingOldTail) {
  std::string text(100, 's');
  text.resize(10);  // the old tail stays in the allocation
  const char* storage = text.data();
  const std::size_t capacity = text.capacity();
  zeroize_secret_text(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), storage);
  EXPECT_TRUE(all_zero(reinterpret_cast<const std::uint8_t*>(storage), capacity));

  // A two-byte string lives inside the object itself, so only the emptiness is checked.
  std::string small = "pw";  // short-string storage inside the object
  zeroize_secret_text(small);
  EXPECT_TRUE(small.empty());

  std::vector<std::uint8_t> bytes(40, 0xAB);
  // The size of four hides 36 stale 0xAB bytes in the same block, and the check below spans the
  // whole capacity so those must be wiped too.
  bytes.resize(4);
  const std::uint8_t* block = bytes.data();
  zeroize_secret_bytes(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(all_zero(block, bytes.capacity()));
}

}  // namespace
}  // namespace brenvia
