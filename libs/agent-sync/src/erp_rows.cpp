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
  scratch_.clear();
  last_shape_ = kSingleValue;
}

void ErpRows::put_varint(std::uint64_t value) {
  while (value >= 0x80) {
    scratch_.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  scratch_.push_back(static_cast<char>(value));
}

void ErpRows::put_text(Tag tag, std::string_view text) {
  scratch_.push_back(static_cast<char>(tag));
  put_varint(text.size());
  scratch_.append(text);
}

void ErpRows::RowWriter::null() { rows_.scratch_.push_back(static_cast<char>(kNull)); }
void ErpRows::RowWriter::boolean(bool value) { rows_.scratch_.push_back(static_cast<char>(value ? kTrue : kFalse)); }
void ErpRows::RowWriter::number(std::string_view text) { rows_.put_text(kNumber, text); }
void ErpRows::RowWriter::string(std::string_view text) { rows_.put_text(kString, text); }

void ErpRows::RowWriter::tree(const ErpRow& value) {
  if (value.is_null()) return null();
  if (const bool* flag = value.as_bool()) return boolean(*flag);
  if (const json::NumText* number_text = value.as_number()) return number(number_text->text);
  if (const std::string* text = value.as_string()) return string(*text);
  rows_.scratch_.push_back(static_cast<char>(kTree));
  rows_.put_varint(rows_.trees_.size());
  rows_.trees_.push_back(value);
}

void ErpRows::RowWriter::finish() { rows_.commit_scratch(); }

ErpRows::RowWriter ErpRows::begin_row(std::uint32_t shape) {
  assert(shape <= shapes_.size());
  scratch_.clear();
  put_varint(shape);
  return RowWriter(*this);
}

void ErpRows::commit_scratch() {
  const std::size_t need = scratch_.size();
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < need) {
    const std::size_t next =
        chunks_.empty() ? kFirstChunkBytes : std::min(chunks_.back().capacity() * 2, kLargestChunkBytes);
    chunks_.emplace_back();
    chunks_.back().reserve(std::max(next, need));
  }
  std::vector<char>& chunk = chunks_.back();
  rows_.push_back((static_cast<std::uint64_t>(chunks_.size() - 1) << 32) | chunk.size());
  chunk.insert(chunk.end(), scratch_.begin(), scratch_.end());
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
  Cursor cursor(chunks_[at >> 32].data() + (at & 0xFFFFFFFFu));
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
