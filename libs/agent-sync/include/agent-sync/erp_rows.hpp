// The rows of one whole result, packed.
//
// A result can hold a million rows, and as a list of JSON objects each row cost about 1 KiB: every member
// repeated its column name and carried a 40-byte value with its own allocations. Here the column names of a
// row are kept once per distinct column list (a "shape"), and each row is one record of tagged cells in a
// shared arena of byte chunks: a tag byte, then for a number or string its length and bytes. A row becomes an
// ErpRow (the JSON object callers read) again only when it is read, so callers keep reading rows as before
// while the result itself stays at the size of its values.
//
// The arena grows in chunks rather than as one buffer, so a large result never holds an old and a new copy of
// itself at once while growing. A row is written straight into the free end of the last chunk and counts
// only once it is finished; a row that outgrows the chunk moves, unfinished, to a new one, so that no row
// spans two chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-sync/erp_row.hpp"

namespace brenvia::sync {

class ErpRows {
 public:
  using value_type = ErpRow;
  using size_type = std::size_t;

  // Reads the rows in order. The iterator keeps the row it gives and rebuilds it in place for the next one
  // (the member list and its names are reused while the rows share their key list), so a row read through
  // it is valid until the iterator moves on; copy it to keep it longer.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ErpRow;
    using difference_type = std::ptrdiff_t;
    using reference = const ErpRow&;
    using pointer = const ErpRow*;

    const_iterator() = default;
    const ErpRow& operator*() const {
      if (read_ != index_) {
        rows_->read_into(index_, row_, shape_);
        read_ = index_;
      }
      return row_;
    }
    const ErpRow* operator->() const { return &**this; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.index_ == b.index_;
    }

   private:
    friend class ErpRows;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const_iterator(const ErpRows* rows, std::size_t index) : rows_(rows), index_(index) {}
    const ErpRows* rows_ = nullptr;
    std::size_t index_ = 0;
    mutable ErpRow row_;
    mutable std::size_t read_ = kNone;
    mutable std::uint32_t shape_ = kSingleValue;
  };
  using iterator = const_iterator;

  ErpRows() = default;
  ErpRows(std::initializer_list<ErpRow> rows);
  ErpRows(std::size_t count, const ErpRow& row);

  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, rows_.size()); }

  // The row at `index` (< size()) as a JSON object, built afresh on every call: name it before keeping a
  // pointer into it (rows[i].find(...) points into a temporary).
  ErpRow operator[](std::size_t index) const;
  ErpRow front() const { return (*this)[0]; }
  ErpRow back() const { return (*this)[rows_.size() - 1]; }

  void reserve(std::size_t rows) { rows_.reserve(rows); }
  void clear() noexcept;
  // Any JSON value is kept as it is; an object (the usual row) is packed under its key list.
  void push_back(const ErpRow& row);

  // ---- Packing a row straight from a converter, without building its ErpRow first ----

  // Registers a key list (byte order, each name once) for the rows that follow; gives its shape number.
  std::uint32_t add_shape(std::vector<std::string> names);

  // Writes one row of `shape`: one cell per name of the shape, in its order, then finish(). Nothing is kept
  // unless finish() runs, so a converter that fails part way leaves the rows as they were.
  class RowWriter {
   public:
    void null() { rows_.put_tag(kNull); }
    void boolean(bool value) { rows_.put_tag(value ? kTrue : kFalse); }
    void number(std::string_view text) { rows_.put_text(kNumber, text); }
    void string(std::string_view text) { rows_.put_text(kString, text); }
    void tree(const ErpRow& value);
    void finish();

   private:
    friend class ErpRows;
    explicit RowWriter(ErpRows& rows) : rows_(rows) {}
    ErpRows& rows_;
  };
  RowWriter begin_row(std::uint32_t shape);

  friend bool operator==(const ErpRows& a, const ErpRows& b);

 private:
  enum Tag : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kTree };
  // Shape 0 stands for a row that is one JSON value rather than an object: it has one cell.
  static constexpr std::uint32_t kSingleValue = 0;

  // A varint takes at most this many bytes.
  static constexpr std::size_t kMaxVarint = 10;

  // Bytes [0, used) hold finished rows; the row being written follows them.
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
    std::size_t capacity = 0;

    Chunk() = default;
    explicit Chunk(std::size_t size);
    Chunk(const Chunk& other);
    Chunk& operator=(const Chunk& other);
    Chunk(Chunk&&) noexcept = default;
    Chunk& operator=(Chunk&&) noexcept = default;
  };

  // Rebuilds `into` as the row at `index`; when `into` already holds a row of key list `into_shape` only its
  // values are replaced.
  void read_into(std::size_t index, ErpRow& into, std::uint32_t& into_shape) const;

  // Where `bytes` more of the row being written go: the free end of the last chunk, after make_room when it
  // is too short. The caller advances write_ by what it wrote.
  char* room(std::size_t bytes) {
    if (chunks_.empty() || chunks_.back().capacity - write_ < bytes) make_room(bytes);
    return chunks_.back().bytes.get() + write_;
  }
  void make_room(std::size_t bytes);
  static char* write_varint(char* out, std::uint64_t value) {
    while (value >= 0x80) {
      *out++ = static_cast<char>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    *out++ = static_cast<char>(value);
    return out;
  }
  void put_tag(Tag tag) {
    *room(1) = static_cast<char>(tag);
    ++write_;
  }
  void put_varint(std::uint64_t value) {
    char* out = room(kMaxVarint);
    write_ += static_cast<std::size_t>(write_varint(out, value) - out);
  }
  void put_text(Tag tag, std::string_view text) {
    char* const start = room(1 + kMaxVarint + text.size());
    char* out = start;
    *out++ = static_cast<char>(tag);
    out = write_varint(out, text.size());
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    write_ += static_cast<std::size_t>(out - start) + text.size();
  }
  std::uint32_t shape_of(const ErpRow::Object& members);

  // Key list n is shapes_[n - 1], so that an emptied or moved-from ErpRows is a valid empty one.
  std::vector<std::vector<std::string>> shapes_;
  std::vector<Chunk> chunks_;
  // Per row: chunk number in the high 32 bits, offset in that chunk in the low 32.
  std::vector<std::uint64_t> rows_;
  // Arrays and objects inside a row (never made by the converters, kept whole when given).
  std::vector<ErpRow> trees_;
  // The row being written: from row_start_ to write_ in the last chunk.
  std::size_t row_start_ = 0;
  std::size_t write_ = 0;
  std::uint32_t last_shape_ = kSingleValue;
};

}  // namespace brenvia::sync
