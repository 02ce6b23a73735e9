// Test program: reads the clipboard once with desktop::read_clipboard_text, wipes what it got and stays until
// SIGTERM, so that a test can search its memory for whatever copy the read left behind.
//
//   clipboard-reader-probe <masked text, hex> <mask, hex> [Qt's arguments: -display :0]
//
// The expected text comes masked (its bytes XOR the mask's), and the comparison never unmasks it, so the only
// copies in this process are the ones the read made. The text itself is never printed: one line says how long
// it was and whether it was the expected one.
#include "agent-core/encoding.hpp"
#include "agent-core/secret.hpp"
#include "desktop-clipboard/clipboard_text.hpp"

#include <QGuiApplication>

#include <signal.h>

#include <cstdio>

namespace {

bool matches_masked(const brenvia::SecretBuffer& text, const std::vector<std::uint8_t>& masked,
                    const std::vector<std::uint8_t>& mask) {
  if (text.size() != masked.size() || mask.size() != masked.size()) return false;
  std::uint8_t differences = 0;
  for (std::size_t i = 0; i < text.size(); ++i) differences |= (text.data()[i] ^ mask[i]) ^ masked[i];
  return differences == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before Qt starts a thread, so that every thread inherits the mask and only sigwait takes it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (argc < 3) {
    std::fprintf(stderr, "usage: clipboard-reader-probe <masked hex> <mask hex> [Qt arguments]\n");
    return 2;
  }
  auto masked = brenvia::hex_decode(argv[1]);
  auto mask = brenvia::hex_decode(argv[2]);
  if (!masked || !mask) {
    std::fprintf(stderr, "clipboard-reader-probe: the expected text is not hex\n");
    return 2;
  }
  QGuiApplication application(argc, argv);

  brenvia::SecretBuffer text = brenvia::desktop::read_clipboard_text(std::chrono::seconds(10));
  const bool expected = matches_masked(text, *masked, *mask);
  const std::size_t length = text.size();
  text.clear();
  std::printf("read %zu bytes, %s\n", length, expected ? "as expected" : "not as expected");
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
