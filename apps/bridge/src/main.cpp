#include "bridge_app.hpp"

int main(int argc, char** argv) { return brenvia::bridge::bridge_main(argc, argv); }
