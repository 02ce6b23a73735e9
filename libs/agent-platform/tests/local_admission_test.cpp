/*
 * Tests the admission step of local-socket servers: a connection taken with accept_client shows
 * the peer's pid and uid before any byte is read. It is then either admitted into an
 * AdmittedClient, which reads and writes length-prefixed frames under FrameDeadlines, or refused
 * with an optional reply. Each test builds a Served fixture, which is a LocalServer in a temporary
 * folder, connects with connect_local, and drives both ends from one process, a forked child or a
 * thread. The client always connects before accept_client is called, and a refusal is made only
 * after the child signals that its bytes are written.
 */
#include "agent-platform/local_admission.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Deadlines far beyond any test: a server that waited on a refused client would stall the test.
constexpr FrameDeadlines kPatient{3600s, 3600s, 3600s};

// Builds a frame as a 4-byte length, lowest byte first, followed by the body; "hello" gives the
// bytes 05 00 00 00 and then hello.
std::string frame_of(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame = {static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 24)};
  return frame + std::string(body);
}

// Everything the stream gives until its end (a reset counts as the end), or none when the
// deadline comes first.
std::optional<std::string> read_to_end(LocalStream& stream, Deadline deadline) {
  std::string got;
  char buffer[256];
  // A timeout returns nullopt, so the caller can tell a stalled server from one that closed; any
  // other error, a reset included, ends the loop with what was gathered.
  while (true) {
    auto read = stream.read_some(buffer, sizeof buffer, deadline);
    if (!read) {
      if (read.error().timed_out()) return std::nullopt;
      return got;
    }
    got.append(buffer, *read);
  }
}

struct Served {
  TempDir dir;
  std::optional<LocalServer> server;
  Served() {
    // Mode 0600 and a queue of 4; a failed listen is reported here but leaves server empty, so
    // each test's ASSERT_TRUE(s.server) stops it.
    auto listening = LocalServer::listen(dir / "s", {0600, std::nullopt, std::nullopt, 4});
    EXPECT_TRUE(listening) << listening.error().describe();
    if (listening) server.emplace(std::move(*listening));
  }
  fs::path path() const { return dir / "s"; }
};

TEST(LocalAdmission, ClientIsIdentifiedBeforeAnythingIsRead) {
  Served s;
  ASSERT_TRUE(s.server);
  auto client = connect_local(s.path(), deadline_after(10s));
  ASSERT_TRUE(client);
  // The client has sent nothing yet, so the identity checked below must come from the connection
  // itself and not from any frame.
  auto arriving = accept_client(*s.server, deadline_after(10s), kPatient);
  ASSERT_TRUE(arriving) << arriving.error().describe();
  ASSERT_TRUE(arriving->identity());
  // Client and server live in the same process, so the peer's pid and uid are this process's own.
  EXPECT_EQ(arriving->identity()->pid, ::getpid());
  EXPECT_EQ(arriving->identity()->uid, ::geteuid());

  // Admitted, the client's frame is read and a reply goes back.
  ASSERT_TRUE(client->write_all(frame_of("hello"), deadline_after(10s)));
  // admit consumes the arriving client, hence the std::move; from here on the identity is read
  // from the admitted one.
  auto admitted = std::move(*arriving).admit();
  EXPECT_EQ(admitted.identity().pid, ::getpid());
  // The frame was written before admit, so it is already waiting; 64 is the largest body this read
  // accepts.
  auto body = admitted.read_frame(64);
  ASSERT_TRUE(body) << body.error().describe();
  EXPECT_EQ(body->view(), "hello");
  ASSERT_TRUE(admitted.write_frame("world"));
  auto reply = read_frame(*client, 64, deadline_after(10s));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->view(), "world");

  // The only client is already taken, so this accept has nobody to take and ends at its 20 ms
  // deadline with timed_out.
  auto idle = accept_client(*s.server, deadline_after(20ms), kPatient);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().timed_out());
}

TEST(LocalAdmission, RefusedPeerGetsItsReplyAtOnceWhetherItSentAnythingOrNot) {
  struct Case {
    const char* what;
    std::string sent;    // what the client sends before it reads
    std::string reply;   // the refusal's reply
  };
  // Each case pairs a silent or a talking client with an empty or a non-empty reply; with an empty
  // reply the refusal only closes the stream, so the child must read exactly nothing.
  const Case cases[] = {
      {"silent client, error reply", "", R"({"kind":"ERROR"})"},
      {"client with a frame, error reply", frame_of(R"({"request":1})"), R"({"kind":"ERROR"})"},
      {"silent client, no reply", "", ""},
      {"client with a frame, no reply", frame_of("x"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served s;
    ASSERT_TRUE(s.server);
    testing::Signal sent;
    // The child returns 10 to 13 to name the step that failed, and 0 only when it read exactly the
    // expected reply before the end of the stream.
    const pid_t child = testing::fork_child([&] {
      auto stream = connect_local(s.path(), deadline_after(30s));
      if (!stream) return 10;
      if (!c.sent.empty() && !stream->write_all(c.sent, deadline_after(30s))) return 11;
      sent.notify();
      // Far less than the server's deadlines: only a refusal that does not wait arrives in time.
      auto got = read_to_end(*stream, deadline_after(30s));
      if (!got) return 12;
      return *got == c.reply ? 0 : 13;
    });
    // The refusal comes only once the client's bytes wait unread.
    ASSERT_TRUE(sent.wait());
    auto arriving = accept_client(*s.server, deadline_after(30s), kPatient);
    ASSERT_TRUE(arriving) << arriving.error().describe();
    // refuse must not wait out kPatient's hour-long deadlines for the unread bytes; if it did, the
    // child's 30 s read would time out and the child would return 12.
    EXPECT_TRUE(std::move(*arriving).refuse(c.reply));
    EXPECT_EQ(testing::wait_child(child), 0);
  }
}

TEST(LocalAdmission, AdmittedClientIsHeldToItsFrameDeadlines) {
  Served s;
  ASSERT_TRUE(s.server);
  // Short deadlines, so every case below ends within a fraction of a second.
  const FrameDeadlines deadlines{200ms, 300ms, 200ms};
  // Admits the next client; each block connects its client first so that accept_client finds it
  // well within 10 s.
  auto admit_next = [&]() -> std::optional<AdmittedClient> {
    auto arriving = accept_client(*s.server, deadline_after(10s), deadlines);
    EXPECT_TRUE(arriving);
    if (!arriving) return std::nullopt;
    return std::move(*arriving).admit();
  };

  {
    SCOPED_TRACE("silent: the frame never starts");
    auto client = connect_local(s.path(), deadline_after(10s));
    ASSERT_TRUE(client);
    auto admitted = admit_next();
    ASSERT_TRUE(admitted);
    // No byte of a frame ever arrives, so the read fails once its deadline passes.
    auto read = admitted->read_frame(64);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().win32_error(), 1460u);
  }
  {
    SCOPED_TRACE("trickling: a started frame must be whole within its deadline");
    auto client = connect_local(s.path(), deadline_after(10s));
    ASSERT_TRUE(client);
    auto admitted = admit_next();
    ASSERT_TRUE(admitted);
    // One byte every 50 ms, each well inside the start deadline, never a whole frame in time.
    std::jthread trickle([&](std::stop_token stop) {
      // A 204-byte frame, that is 4 length bytes and 200 body bytes, sent at 50 ms a byte needs
      // about 10.2 s, far beyond any of the deadlines set above.
      const std::string frame = frame_of(std::string(200, 'x'));
      for (char byte : frame) {
        if (stop.stop_requested() || !client->write_all(&byte, 1, deadline_after(10s))) return;
        std::this_thread::sleep_for(50ms);
      }
    });
    auto read = admitted->read_frame(1024);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().timed_out());
    // The writer checks for a stop before each byte, so this lets the jthread's destructor join
    // promptly.
    trickle.request_stop();
  }
  {
    SCOPED_TRACE("announced length out of bounds: no body byte is read");
    auto client = connect_local(s.path(), deadline_after(10s));
    ASSERT_TRUE(client);
    auto admitted = admit_next();
    ASSERT_TRUE(admitted);
    // 65 is one more than the limit of 64 given to read_frame, so the announced length alone fails
    // the read with EMSGSIZE.
    ASSERT_TRUE(client->write_all(frame_of(std::string(65, 'x')), deadline_after(10s)));
    auto read = admitted->read_frame(64);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().errno_value, EMSGSIZE);
  }
  {
    SCOPED_TRACE("a client that does not read: the reply write is bounded");
    auto client = connect_local(s.path(), deadline_after(10s));
    ASSERT_TRUE(client);
    auto admitted = admit_next();
    ASSERT_TRUE(admitted);
    // 16 MiB cannot fit into the socket buffers of a client that never reads, so the write has to
    // end at its deadline instead of blocking.
    auto wrote = admitted->write_frame(std::string(16 * 1024 * 1024, 'x'));
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(wrote.error().timed_out());
  }
}

TEST(LocalAdmission, ReaderWithOneDeadlineGivesUpOnAHalfFrame) {
  Served s;
  ASSERT_TRUE(s.server);
  auto client = connect_local(s.path(), deadline_after(10s));
  ASSERT_TRUE(client);
  // This uses the plain accept and the free read_frame, which has a single deadline for the whole
  // frame.
  auto accepted = s.server->accept(deadline_after(10s));
  ASSERT_TRUE(accepted);
  // The length and part of the body, then nothing more.
  ASSERT_TRUE(accepted->write_all(frame_of("whole reply").substr(0, 8), deadline_after(10s)));
  auto half = read_frame(*client, 64, deadline_after(200ms));
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().timed_out());
}

}  // namespace
}  // namespace brenvia::platform
