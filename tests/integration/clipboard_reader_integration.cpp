// The clipboard reader's last reply, the one that overwrites libxcb's input buffer, against a server whose
// reply reaches the reader in two parts. A busy machine does that now and then: the X server writes a reply's
// header and its value with separate writes, and a reader that wakes between them takes the header alone into
// the buffer and the value straight into the reply's block, so the buffer past the header keeps the text's own
// reply. Here an X11 relay between the reader and a private Xvfb makes it happen every time. A probe program
// reads the clipboard (xclip's, on the Xvfb) through the relay and stays; its memory is then searched for the
// text.
#include "process_memory_scan.hpp"

#include "peers/temp_folder.hpp"
#include "peers/xvfb_display.hpp"

#include "agent-core/encoding.hpp"
#include "agent-platform/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <vector>

namespace brenvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// libxcb reads into an input buffer of this many bytes: a reply this long or longer is the one a reader may
// take in two parts.
constexpr std::size_t kInputBuffer = 4096;
constexpr std::size_t kMessageHeader = 32;
// How long a split reply's rest is held back from a client that does not take the header alone (a reader that
// waits for the whole reply never does).
constexpr auto kHoldBack = 1s;
constexpr std::size_t kMostDescriptors = 16;

sockaddr_un unix_address(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name is the path after a NUL byte; the address's length (below) ends it.
  std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
  return address;
}
socklen_t unix_address_length(const std::string& path, bool abstract) {
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
}

int connect_unix(const std::string& path, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_un address = unix_address(path, abstract);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), unix_address_length(path, abstract)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One read of `fd` added to `bytes`, and the descriptors passed with it (X11 extensions hand shared memory over
// so) to `descriptors`: the count read, 0 at the end of the stream, -1 on a failure.
ssize_t receive(int fd, std::vector<std::uint8_t>& bytes, std::vector<int>& descriptors) {
  std::array<std::uint8_t, 64 * 1024> chunk;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMostDescriptors)> control{};
  iovec part{chunk.data(), chunk.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got = 0;
  do {
    got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return got;
  bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      descriptors.push_back(passed);
    }
  }
  return got;
}

// Sends all of `bytes`, the descriptors with the first part; this side's copies of them are closed either way.
bool send_all(int fd, std::span<const std::uint8_t> bytes, std::vector<int>& descriptors) {
  auto close_descriptors = [&descriptors] {
    for (const int passed : descriptors) ::close(passed);
    descriptors.clear();
  };
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    iovec part{const_cast<std::uint8_t*>(bytes.data() + sent), bytes.size() - sent};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMostDescriptors)> control{};
    if (!descriptors.empty()) {
      const std::size_t count = std::min(descriptors.size(), kMostDescriptors);
      message.msg_control = control.data();
      message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int) * count);
      std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * count);
    }
    const ssize_t put = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    close_descriptors();
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  close_descriptors();
  return true;
}

// An X11 relay on a display number of its own. Each client it accepts is connected to the real server; the
// client's bytes pass straight on, the server's whole messages at a time (so no short reply is ever split),
// except a reply of kInputBuffer bytes or more: its header goes first, and its rest only once the client has
// read the header (or kHoldBack has passed).
class SplittingRelay {
 public:
  // Relays to the server of display `server` (":<n>").
  static Result<std::unique_ptr<SplittingRelay>, std::string> start(const std::string& server);
  SplittingRelay(const SplittingRelay&) = delete;
  SplittingRelay& operator=(const SplittingRelay&) = delete;
  ~SplittingRelay();

  // ":<n>", the value of DISPLAY for a client of the relay.
  const std::string& name() const noexcept { return name_; }
  // Replies sent in two parts so far.
  int replies_split() const noexcept { return replies_split_.load(); }
  // Of those, the ones whose header the client read before the rest was sent.
  int headers_taken_alone() const noexcept { return headers_taken_alone_.load(); }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    // From the first byte the client sends: the order of the numbers in the server's messages.
    std::atomic<bool> big_endian{false};
    std::thread upward;
    std::thread downward;
  };

  SplittingRelay() = default;
  void accept_clients();
  void pass_client_bytes(Link& link);
  void pass_server_bytes(Link& link);
  bool client_took_everything(int client);

  std::string name_;
  std::string socket_path_;
  std::string lock_path_;
  std::string server_path_;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd that ends the accepting thread
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::unique_ptr<Link>> links_;  // only the accepting thread adds, and it is ended before they go
  std::atomic<int> replies_split_{0};
  std::atomic<int> headers_taken_alone_{0};
};

Result<std::unique_ptr<SplittingRelay>, std::string> SplittingRelay::start(const std::string& server) {
  std::unique_ptr<SplittingRelay> relay(new SplittingRelay());
  relay->server_path_ = "/tmp/.X11-unix/X" + server.substr(1);
  // The lock file claims the number as X servers do, so no Xvfb started meanwhile takes it; numbers far above
  // the ones Xvfb picks for itself (it counts up from 0).
  for (int number = 300; number < 600 && relay->listener_ < 0; ++number) {
    const std::string lock_path = "/tmp/.X" + std::to_string(number) + "-lock";
    const int lock = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (lock < 0) continue;
    char pid[12];
    std::snprintf(pid, sizeof(pid), "%10d\n", static_cast<int>(::getpid()));
    const bool written = ::write(lock, pid, 11) == 11;
    ::close(lock);
    const std::string socket_path = "/tmp/.X11-unix/X" + std::to_string(number);
    struct stat existing {};
    // libxcb tries the abstract name first: it must be free as well.
    const int abstract = connect_unix(socket_path, true);
    if (abstract >= 0) ::close(abstract);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unix_address(socket_path, false);
    if (!written || ::lstat(socket_path.c_str(), &existing) == 0 || abstract >= 0 || listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), unix_address_length(socket_path, false)) != 0 ||
        ::listen(listener, 16) != 0) {
      if (listener >= 0) ::close(listener);
      ::unlink(lock_path.c_str());
      continue;
    }
    relay->listener_ = listener;
    relay->name_ = ":" + std::to_string(number);
    relay->socket_path_ = socket_path;
    relay->lock_path_ = lock_path;
  }
  if (relay->listener_ < 0) return fail(std::string("no free display number for the relay"));
  relay->wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (relay->wake_ < 0) return fail(std::string("no eventfd: ") + std::strerror(errno));
  relay->acceptor_ = std::thread([raw = relay.get()] { raw->accept_clients(); });
  return relay;
}

SplittingRelay::~SplittingRelay() {
  stopping_ = true;
  if (acceptor_.joinable()) {
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof(one)) != sizeof(one)) ADD_FAILURE() << "the relay's acceptor was not woken";
    acceptor_.join();
  }
  for (const auto& link : links_) {
    ::shutdown(link->client, SHUT_RDWR);
    ::shutdown(link->server, SHUT_RDWR);
  }
  for (const auto& link : links_) {
    link->upward.join();
    link->downward.join();
    ::close(link->client);
    ::close(link->server);
  }
  if (wake_ >= 0) ::close(wake_);
  if (listener_ >= 0) ::close(listener_);
  ::unlink(socket_path_.c_str());
  ::unlink(lock_path_.c_str());
}

void SplittingRelay::accept_clients() {
  for (;;) {
    std::array<pollfd, 2> entries{pollfd{listener_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
    if (::poll(entries.data(), entries.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = connect_unix(server_path_, false);
    if (server < 0) {
      ::close(client);
      continue;
    }
    auto link = std::make_unique<Link>();
    link->client = client;
    link->server = server;
    Link& started = *link;
    started.upward = std::thread([this, &started] { pass_client_bytes(started); });
    started.downward = std::thread([this, &started] { pass_server_bytes(started); });
    links_.push_back(std::move(link));
  }
}

void SplittingRelay::pass_client_bytes(Link& link) {
  std::vector<std::uint8_t> bytes;
  std::vector<int> descriptors;
  bool first = true;
  while (receive(link.client, bytes, descriptors) > 0) {
    if (first) link.big_endian = bytes.front() == 'B';
    first = false;
    if (!send_all(link.server, bytes, descriptors)) break;
    bytes.clear();
  }
  ::shutdown(link.server, SHUT_WR);
}

// A number of the server's messages, in the client's byte order.
std::uint32_t read_number(const std::uint8_t* at, std::size_t size, bool big_endian) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= std::uint32_t{at[i]} << (8 * (big_endian ? size - 1 - i : i));
  }
  return value;
}

void SplittingRelay::pass_server_bytes(Link& link) {
  std::vector<std::uint8_t> pending;  // received and not yet passed on
  std::vector<int> descriptors;
  std::size_t whole = 0;      // of `pending`, the bytes of whole messages, which go on
  std::size_t rest_owed = 0;  // of a split reply, the bytes still to come after its header
  bool set_up = false;        // the connection's setup reply went on
  auto pass_on = [&] {
    const bool sent = send_all(link.client, std::span(pending).first(whole), descriptors);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
    whole = 0;
    return sent;
  };
  while (receive(link.server, pending, descriptors) > 0) {
    const bool big_endian = link.big_endian;
    for (;;) {
      const std::size_t waiting = pending.size() - whole;
      const std::uint8_t* next = pending.data() + whole;
      std::size_t length = 0;
      if (rest_owed > 0) {
        length = rest_owed;
      } else if (!set_up) {
        // The setup reply: 8 bytes, then as many 4-byte units as its bytes 6-7 say.
        if (waiting < 8) break;
        length = 8 + 4 * std::size_t{read_number(next + 6, 2, big_endian)};
      } else {
        // An error or event is 32 bytes; a reply and a generic event as many 4-byte units more as bytes 4-7 say.
        if (waiting < kMessageHeader) break;
        const bool reply = next[0] == 1;
        length = kMessageHeader;
        if (reply || (next[0] & 0x7F) == 35) length += 4 * std::size_t{read_number(next + 4, 4, big_endian)};
        if (reply && length >= kInputBuffer) {
          whole += kMessageHeader;
          if (!pass_on()) return;
          ++replies_split_;
          if (client_took_everything(link.client)) ++headers_taken_alone_;
          rest_owed = length - kMessageHeader;
          continue;
        }
      }
      if (waiting < length) break;
      whole += length;
      rest_owed = 0;
      set_up = true;
    }
    if (whole > 0 && !pass_on()) return;
  }
  ::shutdown(link.client, SHUT_WR);
}

// Whether the client read all that was sent to it before kHoldBack passed.
bool SplittingRelay::client_took_everything(int client) {
  const auto give_up = std::chrono::steady_clock::now() + kHoldBack;
  for (;;) {
    int unread = 0;
    if (::ioctl(client, SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    if (stopping_ || std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// The probe's line once its read is over (or whatever it printed before it ended or the time ran out).
std::string probe_line(platform::ChildProcess& probe, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < give_up) {
    auto ended = probe.wait(50ms);
    const std::string& output = probe.standard_output().text;
    if (output.find('\n') != std::string::npos || !ended || ended->has_value()) return output;
  }
  return probe.standard_output().text;
}

TEST(ClipboardReader, LeavesNoCopyOfTheTextWhenTheLastReplyArrivesInTwoParts) {
  auto display = test_peers::XvfbDisplay::start(640, 480);
  ASSERT_TRUE(display) << display.error();
  auto relay = SplittingRelay::start(display->name());
  ASSERT_TRUE(relay) << relay.error();
  test_peers::TempFolder scratch("brenvia-clipboard");

  // Another program owns the clipboard, on the real server: waited for until a reader gets the text back.
  // No word and no run of consecutive characters: those sit in paths and in every font's and keyboard's tables.
  const std::string text = "Zq7Rw6Kd9Tz2Mx4QpHn5Vb3L";
  std::ofstream(scratch / "copied.txt") << text;
  platform::ProcessOptions owning;
  owning.arguments = {"-selection", "clipboard", "-quiet", "-in", (scratch / "copied.txt").string()};
  owning.environment = platform::environment_with({{"DISPLAY", display->name()}});
  auto owner = platform::ChildProcess::spawn("/usr/bin/xclip", owning);
  ASSERT_TRUE(owner) << owner.error().describe();
  platform::ProcessOptions reading;
  reading.arguments = {"-selection", "clipboard", "-out"};
  reading.environment = owning.environment;
  bool owned = false;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!owned && std::chrono::steady_clock::now() < give_up) {
    auto read = platform::run_process("/usr/bin/xclip", reading, 10s);
    owned = read && read->standard_output.text == text;
    if (!owned) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(owned) << "xclip does not own the clipboard";

  // The probe is told the text masked, so nothing but the read puts the text into its memory. Qt's own
  // connection goes to the real server: only the reader's passes the relay.
  std::vector<std::uint8_t> mask(text.size());
  std::vector<std::uint8_t> masked(text.size());
  std::mt19937 random(std::random_device{}());
  for (std::size_t i = 0; i < text.size(); ++i) {
    mask[i] = static_cast<std::uint8_t>(random() % 255 + 1);
    masked[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[i]) ^ mask[i]);
  }
  fs::create_directory(scratch / "runtime");
  fs::permissions(scratch / "runtime", fs::perms::owner_all);
  platform::ProcessOptions probing;
  probing.arguments = {hex_encode(masked), hex_encode(mask), "-display", display->name()};
  probing.environment = platform::environment_with(
      {{"DISPLAY", (*relay)->name()},
       {"QT_QPA_PLATFORM", "xcb"},
       {"XDG_RUNTIME_DIR", (scratch / "runtime").string()},
       {"LSAN_OPTIONS", "suppressions=" BRENVIA_SOURCE_DIR "/apps/configure/lsan-qt.supp:print_suppressions=0"}});
  auto probe = platform::ChildProcess::spawn(BRENVIA_BINARY_DIR "/tests/clipboard-reader-probe", probing);
  ASSERT_TRUE(probe) << probe.error().describe();

  ASSERT_EQ(probe_line(*probe, 60s), "read " + std::to_string(text.size()) + " bytes, as expected\n")
      << probe->standard_error().text;
  // Without a split the search below would prove nothing.
  ASSERT_GE((*relay)->replies_split(), 1) << "no reply reached the reader in two parts";

  // The scan is of the probe only: this test holds the text itself.
  for (const auto& sighting : integration::find_secret_in_memory(probe->pid(), text)) {
    ADD_FAILURE() << "the text found as " << sighting.form << " in " << sighting.mapping << " at 0x" << std::hex
                  << sighting.address << ": " << sighting.around << std::dec << " (replies split "
                  << (*relay)->replies_split() << ", their header read alone " << (*relay)->headers_taken_alone()
                  << ")";
  }
  auto ended = probe->terminate(10s);
  ASSERT_TRUE(ended) << ended.error().describe();
  EXPECT_TRUE(ended->success()) << probe->standard_error().text;
}

}  // namespace
}  // namespace brenvia
