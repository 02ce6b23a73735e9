// Finding the renderer's face in a font file or collection, shared by the PDF engine's font check and the
// engine module that draws with the face.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <string_view>

namespace brenvia::platform {

// The scalable face whose family name is `family`, opened on `bytes` (which must outlive it) with
// `library`; the caller closes it. EINVAL when the bytes are not a font or hold no such face.
Result<FT_Face, PlatformError> find_font_face(FT_Library library, std::string_view bytes, std::string_view family);

}  // namespace brenvia::platform
