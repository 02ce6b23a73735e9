#include "font_face.hpp"

#include <cerrno>

namespace brenvia::platform {

Result<FT_Face, PlatformError> find_font_face(FT_Library library, std::string_view bytes, std::string_view family) {
  const auto* data = reinterpret_cast<const FT_Byte*>(bytes.data());
  const auto size = static_cast<FT_Long>(bytes.size());
  // A collection holds several faces; the one we want is found by its family name, never by a fixed index.
  FT_Face probe = nullptr;
  if (FT_New_Memory_Face(library, data, size, -1, &probe) != 0) return fail(PlatformError{EINVAL, "read a font"});
  const FT_Long face_count = probe->num_faces;
  FT_Done_Face(probe);
  for (FT_Long index = 0; index < face_count; ++index) {
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, data, size, index, &face) != 0) continue;
    if (face->family_name != nullptr && family == face->family_name && FT_IS_SCALABLE(face)) return face;
    FT_Done_Face(face);
  }
  return fail(PlatformError{EINVAL, "find the font face"});
}

}  // namespace brenvia::platform
