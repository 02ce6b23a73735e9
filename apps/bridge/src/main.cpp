#include "bridge_app.hpp"

int main(int argc, char** argv) { return brenvia::bridge::bridge_main(argc, argv); }

// fontconfig keeps the font patterns Qt asked for until the process ends (a second start returns from main
// after drawing nothing but still loads them); under the sanitizer build that is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
