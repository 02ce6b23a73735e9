#include "agent-sync/erp_rows.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace brenvia::sync {
namespace {

// Chunks start small (a preview holds a handful of rows) and double up to 1 MiB; a row larger than the next
// chunk gets a chunk of its own size.
constexpr std::size_t kFirstChunkBytes = 4096;
constexpr std::size_t kLargestChunkBytes = std::size_t{1} << 20;

// Reads a row record from its first byte.
class Cursor {
 public:
  explicit Cursor(const char* at) : at_(reinterpret_cast<const unsigned char*>(at)) {}

  std::uint64_t varint() noexcept {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const unsigned char byte = *at_++;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }
  unsigned char byte() noexcept { return *at_++; }
  std::string_view text() noexcept {
    const auto length = static_cast<std::size_t>(varint());
    const std::string_view text(reinterpret_cast<const char*>(at_), length);
    at_ += length;
    return text;
  }

 private:
  const unsigned char* at_;
};

}  // namespace

ErpRows::ErpRows(std::initializer_list<ErpRow> rows) {
  rows_.reserve(rows.size());
  for (const ErpRow& row : rows) push_back(row);
}

ErpRows::ErpRows(std::size_t count, const ErpRow& row) {
  rows_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) push_back(row);
}

void ErpRows::clear() noexcept {
  shapes_.clear();
  chunks_.clear();
  rows_.clear();
  trees_.clear();
  row_start_ = 0;
  write_ = 0;
  last_shape_ = kSingleValue;
}

ErpRows::Chunk::Chunk(std::size_t size)
    : bytes(std::make_unique_for_overwrite<char[]>(size)), capacity(size) {}

ErpRows::Chunk::Chunk(const Chunk& other) : Chunk(other.capacity) {
  if (other.used > 0) std::memcpy(bytes.get(), other.bytes.get(), other.used);
  used = other.used;
}

ErpRows::Chunk& ErpRows::Chunk::operator=(const Chunk& other) {
  if (this != &other) *this = Chunk(other);
  return *this;
}

void ErpRows::make_room(std::size_t bytes) {
  const std::size_t begun = chunks_.empty() ? 0 : write_ - row_start_;
  std::size_t size = chunks_.empty() ? kFirstChunkBytes : std::min(chunks_.back().capacity * 2, kLargestChunkBytes);
  // A row larger than that gets a chunk of its own size; one that is still growing gets room to grow on, so
  // that a long row of many cells is not moved again for each of them.
  if (begun + bytes > size) size = begun == 0 ? bytes : 2 * (begun + bytes);
  Chunk chunk(size);
  if (begun > 0) std::memcpy(chunk.bytes.get(), chunks_.back().bytes.get() + row_start_, begun);
  chunks_.push_back(std::move(chunk));
  row_start_ = 0;
  write_ = begun;
}

void ErpRows::RowWriter::tree(const ErpRow& value) {
  if (value.is_null()) return null();
  if (const bool* flag = value.as_bool()) return boolean(*flag);
  if (const json::NumText* number_text = value.as_number()) return number(number_text->text);
  if (const std::string* text = value.as_string()) return string(*text);
  rows_.put_tag(kTree);
  rows_.put_varint(rows_.trees_.size());
  rows_.trees_.push_back(value);
}

void ErpRows::RowWriter::finish() {
  rows_.rows_.push_back((static_cast<std::uint64_t>(rows_.chunks_.size() - 1) << 32) | rows_.row_start_);
  rows_.chunks_.back().used = rows_.write_;
}

ErpRows::RowWriter ErpRows::begin_row(std::uint32_t shape) {
  assert(shape <= shapes_.size());
  row_start_ = chunks_.empty() ? 0 : chunks_.back().used;
  write_ = row_start_;
  put_varint(shape);
  return RowWriter(*this);
}

std::uint32_t ErpRows::add_shape(std::vector<std::string> names) {
  shapes_.push_back(std::move(names));
  last_shape_ = static_cast<std::uint32_t>(shapes_.size());
  return last_shape_;
}

std::uint32_t ErpRows::shape_of(const ErpRow::Object& members) {
  const auto same = [&](const std::vector<std::string>& names) {
    return names.size() == members.size() &&
           std::equal(names.begin(), names.end(), members.begin(), [](const std::string& n, const ErpRow::Member& m) {
             return n == m.first;
           });
  };
  // Rows of one result share their key list: the last one used nearly always matches.
  if (last_shape_ != kSingleValue && last_shape_ <= shapes_.size() && same(shapes_[last_shape_ - 1])) {
    return last_shape_;
  }
  for (std::size_t i = 0; i < shapes_.size(); ++i) {
    if (same(shapes_[i])) return last_shape_ = static_cast<std::uint32_t>(i + 1);
  }
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const ErpRow::Member& member : members) names.push_back(member.first);
  return add_shape(std::move(names));
}

void ErpRows::push_back(const ErpRow& row) {
  const ErpRow::Object* members = row.as_object();
  if (members == nullptr) {
    RowWriter writer = begin_row(kSingleValue);
    writer.tree(row);
    return writer.finish();
  }
  RowWriter writer = begin_row(shape_of(*members));
  for (const ErpRow::Member& member : *members) writer.tree(member.second);
  writer.finish();
}

ErpRow ErpRows::operator[](std::size_t index) const {
  ErpRow row;
  std::uint32_t shape = kSingleValue;
  read_into(index, row, shape);
  return row;
}

void ErpRows::read_into(std::size_t index, ErpRow& into, std::uint32_t& into_shape) const {
  assert(index < rows_.size());
  const std::uint64_t at = rows_[index];
  Cursor cursor(chunks_[at >> 32].bytes.get() + (at & 0xFFFFFFFFu));
  const auto value_of = [&](unsigned char tag) -> ErpRow {
    switch (tag) {
      case kNull:
        return ErpRow();
      case kFalse:
        return ErpRow(false);
      case kTrue:
        return ErpRow(true);
      case kNumber:
        return ErpRow(json::NumText{std::string(cursor.text())});
      case kString:
        return ErpRow(std::string(cursor.text()));
      default:
        return trees_[static_cast<std::size_t>(cursor.varint())];
    }
  };
  const auto value = [&] { return value_of(cursor.byte()); };
  const auto shape = static_cast<std::uint32_t>(cursor.varint());
  const std::uint32_t had = std::exchange(into_shape, shape);
  if (shape == kSingleValue) {
    into = value();
    return;
  }
  const std::vector<std::string>& names = shapes_[shape - 1];
  if (ErpRow::Object* members = into.as_object(); members != nullptr && had == shape && members->size() == names.size()) {
    for (ErpRow::Member& member : *members) {
      // A text into a text of the row before: assigned in place, so its buffer is reused rather than freed and
      // allocated again. The tree gives only const access to its texts; `into` itself is ours and not const.
      const unsigned char tag = cursor.byte();
      if (const std::string* text = member.second.as_string(); tag == kString && text != nullptr) {
        const_cast<std::string*>(text)->assign(cursor.text());
      } else if (const json::NumText* number = member.second.as_number(); tag == kNumber && number != nullptr) {
        const_cast<json::NumText*>(number)->text.assign(cursor.text());
      } else {
        member.second = value_of(tag);
      }
    }
    return;
  }
  ErpRow::Object members;
  members.reserve(names.size());
  for (const std::string& name : names) members.emplace_back(name, value());
  into = erp_row_from_sorted(std::move(members));
}

bool operator==(const ErpRows& a, const ErpRows& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace brenvia::sync
