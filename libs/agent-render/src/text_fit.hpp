// Wrapping a text to a width at one font size, measured with the renderer's own font, and drawing the
// wrapped lines onto a new page. The caller picks the size: it tries smaller ones until the result fits.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/pdf_engine.hpp"
#include "agent-render/render_error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace brenvia::render {

inline constexpr float kLineSpacing = 1.08f;

struct FittedText {
  std::vector<std::string> lines;  // paragraph breaks kept; a line may be empty
  float font_size = 0;
  float line_height = 0;  // baseline to baseline
  float ascent = 0;       // top of the block to the first baseline
};

// A fitted text and the left edge and top of its block, in points from the page's left and top edges.
struct PlacedText {
  FittedText text;
  float x = 0;
  float y = 0;
};

// The ink width of `text` at `size`: right − left of its ink box.
Result<float, LabelRenderError> text_width(const platform::PdfFont& font, std::string_view text, float size);

// Trims the text, turns CR LF and lone CR into LF, splits it into paragraphs and breaks each greedily between
// any two characters so that every line is at most max_width wide. TextOverflow when a single character is
// wider than max_width; PdfFailure when measuring fails.
Result<FittedText, LabelRenderError> fit_text(const platform::PdfFont& font, std::string_view text, float max_width,
                                              float font_size);

// Draws the lines in black; an empty line leaves its space blank. Bold fills and then strokes the glyphs.
Result<void, LabelRenderError> place_text(platform::PdfPageWriter& page, const platform::PdfFont& font,
                                          const PlacedText& placed, bool bold);

}  // namespace brenvia::render
