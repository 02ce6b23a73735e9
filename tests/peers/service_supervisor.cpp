/*
 * Runs the service program the way a notify-type service manager would. start binds a notify
 * datagram socket, launches the program with an environment pointing into the test root, and
 * starts a receiver thread that appends each datagram to reports_ and, for a named service,
 * rewrites its status record. Readers lock mutex_ and wait on arrived_, which the thread signals
 * for each report. stop, wait_exit and the destructor go through note_exit, whose drain ticket
 * makes the thread take in everything already queued before reports are read. Also here are a
 * unit-file writer, a socket exchange from a forked process under another uid and gid, and the
 * length framing of the configuration pipe.
 */
#include "peers/service_supervisor.hpp"

#include "agent-platform/service_manager.hpp"
#include "agent-platform/service_notify.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

namespace brenvia::test_peers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string describe(const platform::PlatformError& error) { return error.describe(); }

// True for texts not starting with "STATUS=": "READY=1" is a status report, "STATUS=started" an
// announced event.
bool is_status_report(std::string_view text) { return text.rfind("STATUS=", 0) != 0; }

}  // namespace

Result<std::unique_ptr<ServiceSupervisor>, std::string> ServiceSupervisor::start(ServiceSupervisorOptions options) {
  std::unique_ptr<ServiceSupervisor> supervisor(new ServiceSupervisor());
  const fs::path program_data = options.program_data.value_or(options.root / "ProgramData");
  std::error_code error;
  fs::create_directories(options.root / "run", error);
  if (error) return fail("create run folder: " + error.message());
  fs::create_directories(program_data, error);
  if (error) return fail("create ProgramData folder: " + error.message());

  // The pid and a per-process counter keep socket names apart: the second supervisor in process
  // 4242 binds supervisor-4242-2.notify.
  static std::atomic<unsigned> counter{0};
  supervisor->notify_socket_ = options.root / "run" /
                               ("supervisor-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".notify");
  // Bound before the spawn so the service's first message already has a socket to reach.
  auto receiver = platform::NotifyReceiver::bind(supervisor->notify_socket_);
  if (!receiver) return fail(describe(receiver.error()));
  supervisor->service_name_ = options.service_name;

  auto changes = options.environment;
  changes.emplace_back("NOTIFY_SOCKET", supervisor->notify_socket_.native());
  changes.emplace_back("BRENVIA_ROOT", options.root.native());
  changes.emplace_back("PROGRAMDATA", program_data.native());
  // The service reads nothing else from the environment that a test should inherit by chance.
  changes.emplace_back("XDG_RUNTIME_DIR", std::nullopt);

  // The start is pending from the moment the manager starts the process.
  platform::ProcessOptions process;
  // A change with no value removes that variable from the service's environment.
  process.environment = platform::environment_with(changes);
  process.capture_output = false;
  auto child = platform::ChildProcess::spawn(options.program, process);
  if (!child) return fail("start " + options.program.string() + ": " + describe(child.error()));
  supervisor->pid_ = child->pid();
  supervisor->child_.emplace(std::move(*child));
  if (!supervisor->service_name_.empty()) {
    (void)platform::write_service_status_record(supervisor->service_name_,
                                                {platform::ServiceState::start_pending, supervisor->pid_});
  }

  // The thread keeps the receiver alive through the shared pointer; the raw self stays valid
  // because the destructor joins the thread before members go.
  auto shared_receiver = std::make_shared<platform::NotifyReceiver>(std::move(*receiver));
  ServiceSupervisor* self = supervisor.get();
  self->receiver_ = std::thread([self, shared_receiver] {
    while (true) {
      std::uint64_t drain_wanted = 0;
      bool draining = false;
      {
        std::lock_guard lock(self->mutex_);
        if (self->receiver_stop_) return;
        // The ticket is read before receiving, so an empty receive confirms only the requests made
        // before it.
        drain_wanted = self->drain_requested_;
        draining = drain_wanted > self->drained_;
      }
      // Only an unanswered drain asks without waiting; an answered one would otherwise spin here for good.
      auto message = shared_receiver->receive(draining ? 0ms : 100ms);
      // No message (or a receive error) is taken as an empty queue; the drain request seen above
      // is then marked done and note_exit woken.
      if (!message || !message->has_value()) {
        // Everything sent before the exit is queued already: the queue is empty now.
        std::lock_guard lock(self->mutex_);
        if (drain_wanted > self->drained_) {
          self->drained_ = drain_wanted;
          self->arrived_.notify_all();
        }
        continue;
      }
      SupervisedReport report{std::move((*message)->text), (*message)->sender_pid, (*message)->received_at};
      if (!self->service_name_.empty()) {
        // The record is rewritten only for texts that map to a service state, and outside the
        // mutex.
        auto state = platform::service_state_after_notify(report.text);
        if (state) (void)platform::write_service_status_record(self->service_name_, {*state, self->pid_});
      }
      std::lock_guard lock(self->mutex_);
      self->reports_.push_back(std::move(report));
      self->arrived_.notify_all();
    }
  });
  return supervisor;
}

ServiceSupervisor::~ServiceSupervisor() {
  // A service still running gets terminate with no grace time, then the same drain as a normal
  // stop.
  if (child_ && !exited_) {
    (void)child_->terminate(0ms);
    note_exit();
  }
  {
    std::lock_guard lock(mutex_);
    // The thread sees the flag at the top of its next loop, then the join below can finish.
    receiver_stop_ = true;
  }
  if (receiver_.joinable()) receiver_.join();
}

void ServiceSupervisor::note_exit() {
  exited_ = true;
  if (!service_name_.empty()) (void)platform::remove_service_status_record(service_name_);
  // Take in what the service sent before it ended, so that reports() is complete.
  std::unique_lock lock(mutex_);
  // Each call takes a new ticket; the wait ends when the thread has drained past it, when the
  // thread is stopping, or after 2 seconds.
  const std::uint64_t ticket = ++drain_requested_;
  arrived_.wait_for(lock, 2s, [&] { return drained_ >= ticket || receiver_stop_; });
}

std::vector<SupervisedReport> ServiceSupervisor::reports() const {
  std::lock_guard lock(mutex_);
  // Returns a copy so callers can read it without holding the lock.
  return reports_;
}

std::vector<std::string> ServiceSupervisor::status_reports() const {
  std::vector<std::string> texts;
  for (const auto& report : reports()) {
    if (is_status_report(report.text)) texts.push_back(report.text);
  }
  return texts;
}

std::vector<std::string> ServiceSupervisor::announced_events() const {
  std::vector<std::string> events;
  for (const auto& report : reports()) {
    // substr(7) drops the "STATUS=" prefix: "STATUS=started" gives "started".
    if (!is_status_report(report.text)) events.push_back(report.text.substr(7));
  }
  return events;
}

bool ServiceSupervisor::wait_for_report(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs once at the start, so a report that has already arrived returns true
  // without waiting.
  return arrived_.wait_for(lock, timeout, [&] {
    for (const auto& report : reports_) {
      if (report.text == text) return true;
    }
    return false;
  });
}

bool ServiceSupervisor::wait_for_event(std::string_view event, std::chrono::milliseconds timeout,
                                       std::size_t count) const {
  // Identical announcements each count; with count 0 the wait returns true at once.
  const std::string text = "STATUS=" + std::string(event);
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& report : reports_) {
      if (report.text == text) ++seen;
    }
    return seen >= count;
  });
}

Result<platform::ExitStatus, std::string> ServiceSupervisor::stop(std::chrono::milliseconds timeout) {
  if (!child_) return fail(std::string("no service"));
  auto status = child_->terminate(timeout);
  if (!status) return fail(describe(status.error()));
  // note_exit runs only after terminate succeeded, so the record removal and drain follow a
  // confirmed exit.
  note_exit();
  return *status;
}

Result<std::optional<platform::ExitStatus>, std::string> ServiceSupervisor::wait_exit(std::chrono::milliseconds timeout) {
  if (!child_) return fail(std::string("no service"));
  auto status = child_->wait(timeout);
  if (!status) return fail(describe(status.error()));
  // An empty status means the service was still running at the time-out; it is then not marked as
  // exited.
  if (*status) note_exit();
  return *status;
}

Result<void, std::string> register_service_unit(std::string_view service_name, const fs::path& program,
                                                bool automatic) {
  const fs::path unit = platform::unit_file_path(service_name);
  std::error_code error;
  fs::create_directories(unit.parent_path(), error);
  if (error) return fail("create unit folder: " + error.message());
  {
    std::ofstream out(unit, std::ios::trunc);
    out << "[Unit]\nDescription=Brenvia site agent (" << service_name << ")\n\n[Service]\nType=notify\nExecStart="
        << program.string() << "\n\n[Install]\nWantedBy=multi-user.target\n";
    if (!out) return fail("write unit file " + unit.string());
  }
  if (automatic) {
    // Only an automatic start asks the stand-alone service manager to enable the unit.
    auto enabled = platform::standalone_service_manager()->set_start_type(service_name,
                                                                         platform::ServiceStartType::automatic);
    if (!enabled) return fail(describe(enabled.error()));
  }
  return {};
}

Result<SocketExchange, std::string> exchange_as_user(const fs::path& socket_path, std::string_view bytes,
                                                     bool half_close, uid_t uid, gid_t gid,
                                                     std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero; address is zeroed, so the copy below needs
  // no terminator of its own.
  if (socket_path.native().size() >= sizeof address.sun_path) return fail(std::string("socket path too long"));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  // The timeout becomes a timeval: 1500 ms gives 1 second and 500000 microseconds.
  const timeval receive_timeout{static_cast<time_t>(timeout.count() / 1000),
                                static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};

  // The child runs only system calls: the parent may have other threads.
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(result[0]);
    // Groups and gid are dropped before the uid, because once the uid is unprivileged they can no
    // longer be changed; any failure ends the child with 10.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) _exit(11);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      (void)!::write(result[1], "N", 1);
      _exit(0);
    }
    (void)!::write(result[1], "C", 1);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a closed server into a send error instead of a SIGPIPE that would kill
      // the child.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Ending the sending side tells a server that reads to end of file that the request is
    // complete.
    if (half_close) ::shutdown(fd, SHUT_WR);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (::write(result[1], buffer, static_cast<std::size_t>(n)) != n) _exit(12);
        continue;
      }
      // A server that closes with unread bytes resets the connection: that is its end too.
      if (n == 0 || errno == ECONNRESET) _exit(0);
      if (errno == EINTR) continue;
      // Exit 3 marks a receive time-out from SO_RCVTIMEO; 13 any other receive error.
      _exit(errno == EAGAIN || errno == EWOULDBLOCK ? 3 : 13);
    }
  }
  ::close(result[1]);
  std::string output;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(result[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(result[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only exit codes 0 and 3 are results; 10 to 13, a signal, or no marker byte at all make the
  // exchange fail.
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3) || output.empty()) {
    return fail("client process failed (status " + std::to_string(status) + ")");
  }
  SocketExchange exchange;
  exchange.connected = output[0] == 'C';
  exchange.received = output.substr(1);
  exchange.timed_out = WEXITSTATUS(status) == 3;
  return exchange;
}

std::string configuration_frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame;
  // Four length bytes, low byte first: a 300-byte body starts with 0x2C 0x01 0x00 0x00.
  frame.push_back(static_cast<char>(length & 0xff));
  frame.push_back(static_cast<char>((length >> 8) & 0xff));
  frame.push_back(static_cast<char>((length >> 16) & 0xff));
  frame.push_back(static_cast<char>((length >> 24) & 0xff));
  frame.append(body);
  return frame;
}

std::optional<std::string> configuration_frame_body(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // p[3] is widened before the shift by 24, since a byte of 0x80 or more shifted as int would
  // overflow it.
  const std::uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  // The size must match exactly: "\x03\0\0\0abc" gives "abc", while a short read or extra bytes
  // give none.
  if (bytes.size() != 4 + static_cast<std::size_t>(length)) return std::nullopt;
  return std::string(bytes.substr(4));
}

}  // namespace brenvia::test_peers
