// libcurl for the whole process: initialized once, by whichever of its users comes first, with memory that is
// wiped before libcurl gives it back. libcurl assembles every request head (the Authorization line with the
// device token included) in buffers of its own and frees them unwiped; with these callbacks no copy of a
// header stays behind in freed memory.
#pragma once

namespace brenvia::cloud {

// curl_global_init with wiping memory callbacks, once per process; later calls do nothing. Every user of
// libcurl in the service calls it before its first libcurl call.
void init_curl_with_wiped_memory();

}  // namespace brenvia::cloud
