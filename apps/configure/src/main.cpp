// vornsetup --owner-window <id>: the token window, owned by the desktop window. Exit code 0 in every case.
#include "command_line.hpp"
#include "configure_main.hpp"

int main(int argc, char** argv) { return brenvia::configure::configure_main(argc, argv); }
