/*
 * Wraps label texts greedily at one font size, measured with the PDF font, and draws the result.
 * fit_text normalizes line breaks, splits the text into paragraphs and grows each line one
 * character at a time, remeasuring the whole line at every step. Its line height and ascent then
 * drive place_text, which turns the block's top-down position into PDF baselines.
 */
#include "text_fit.hpp"

#include "agent-core/unicode.hpp"

#include <algorithm>

namespace brenvia::render {
namespace {

std::string normalize_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    // CR LF and lone CR both become one LF, so "a\r\nb\rc" becomes "a\nb\nc".
    if (text[index] == '\r') {
      out += '\n';
      if (index + 1 < text.size() && text[index + 1] == '\n') ++index;
    } else {
      out += text[index];
    }
  }
  return out;
}

// The byte length of the character at `offset` (a malformed byte counts as one character).
std::size_t character_length(std::string_view text, std::size_t offset) {
  auto decoded = decode_utf8_at(text, offset);
  return decoded ? decoded->length : 1;
}

}  // namespace

Result<float, LabelRenderError> text_width(const platform::PdfFont& font, std::string_view text, float size) {
  auto bounds = font.measure(text, size);
  if (!bounds) return fail(LabelRenderError::PdfFailure);
  return bounds->right - bounds->left;
}

Result<FittedText, LabelRenderError> fit_text(const platform::PdfFont& font, std::string_view text, float max_width,
                                              float font_size) {
  const std::string normalized = normalize_line_breaks(trim_white_space(text));
  FittedText fitted;
  fitted.font_size = font_size;

  std::size_t paragraph_start = 0;
  while (true) {
    // find gives npos after the last break; min turns that into the end, so the final paragraph is
    // handled, even when it is empty.
    const std::size_t paragraph_end = std::min(normalized.find('\n', paragraph_start), normalized.size());
    const std::string_view paragraph(normalized.data() + paragraph_start, paragraph_end - paragraph_start);
    std::string current;
    for (std::size_t offset = 0; offset < paragraph.size();) {
      const std::size_t length = character_length(paragraph, offset);
      const std::string_view character = paragraph.substr(offset, length);
      offset += length;
      auto width = text_width(font, current + std::string(character), font_size);
      if (!width) return fail(width.error());
      if (*width <= max_width) {
        current += character;
        continue;
      }
      // Nothing fits on an empty line, so this character alone is too wide for max_width.
      if (current.empty()) return fail(LabelRenderError::TextOverflow);
      fitted.lines.push_back(std::move(current));
      current.assign(character);
      auto alone = text_width(font, current, font_size);
      if (!alone) return fail(alone.error());
      if (*alone > max_width) return fail(LabelRenderError::TextOverflow);
    }
    // Every paragraph ends with a push, so "a\n\nb" gives three lines with an empty middle one,
    // and an empty text gives one empty line.
    fitted.lines.push_back(std::move(current));
    if (paragraph_end >= normalized.size()) break;
    paragraph_start = paragraph_end + 1;
  }

  float ascent = 0;
  float descent = 0;
  for (const std::string& line : fitted.lines) {
    if (line.empty()) continue;
    auto bounds = font.measure(line, font_size);
    if (!bounds) return fail(LabelRenderError::PdfFailure);
    descent = std::max(descent, -bounds->bottom);
    ascent = std::max(ascent, bounds->top);
  }
  // Example: size 10, ascent 8 and descent 2.5 give max(10, 10.5) × 1.08 = 11.34. With only empty
  // lines, ascent stays 0 and the height is 10.8.
  fitted.line_height = std::max(font_size, descent + ascent) * kLineSpacing;
  fitted.ascent = ascent;
  return fitted;
}

Result<void, LabelRenderError> place_text(platform::PdfPageWriter& page, const platform::PdfFont& font,
                                          const PlacedText& placed, bool bold) {
  const float first_baseline = page.page_height() - placed.y - placed.text.ascent;
  for (std::size_t index = 0; index < placed.text.lines.size(); ++index) {
    const std::string& line = placed.text.lines[index];
    if (line.empty()) continue;
    const float baseline = first_baseline - static_cast<float>(index) * placed.text.line_height;
    auto drawn = page.draw_text(font, line, placed.text.font_size, placed.x, baseline, bold);
    if (!drawn) return fail(LabelRenderError::PdfFailure);
  }
  return {};
}

}  // namespace brenvia::render
