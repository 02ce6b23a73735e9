// TEMP until the desktop window socket arrives.
#include "owner_window.hpp"
namespace brenvia::configure {
std::unique_ptr<OwnerWindow> open_owner_window(std::int64_t) { return nullptr; }
}  // namespace brenvia::configure
