// A FUSE file system of the test's own that stops answering, as a desk user can mount one over a folder of their
// home: spoken over the raw /dev/fuse protocol by a thread of the test, mounted with mount(2) (root only). After
// FUSE_INIT it either answers the reads of a folder holding the given files and withholds every change, or
// withholds everything. A request it has read and never answers keeps its caller in the kernel, where not even
// SIGKILL ends it, until the device closes: end() closes it, unmounts, and waits for those callers to end.
//
// The test itself must never touch the mounted folder: it would be held like any other caller. Nothing here waits
// without a bound: past kGiveUp the daemon answers what it holds (EIO), so code under test that waits without a
// deadline still ends, and the test sees gave_up() instead of hanging.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenvia::test_peers {

// A process as /proc shows it: its state letter ('D' waiting in the kernel, 'Z' ended and not yet reaped), its
// parent and its real uid; none when it is gone.
struct ProcessLine {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  uid_t uid = 0;
};

inline std::optional<ProcessLine> process_line(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(folder + "/stat");
  std::string stat_text;
  if (!std::getline(stat_file, stat_text)) return std::nullopt;
  // "pid (name) S ppid …": the name may hold blanks and parentheses, so the fields start after the last ')'.
  const auto name_end = stat_text.rfind(')');
  if (name_end == std::string::npos || name_end + 4 > stat_text.size()) return std::nullopt;
  ProcessLine line;
  line.pid = pid;
  line.state = stat_text[name_end + 2];
  line.parent = static_cast<pid_t>(std::atol(stat_text.c_str() + name_end + 4));
  std::ifstream status_file(folder + "/status");
  std::string entry;
  while (std::getline(status_file, entry)) {
    if (entry.rfind("Uid:", 0) == 0) line.uid = static_cast<uid_t>(std::atol(entry.c_str() + 4));
  }
  return line;
}

// The state letter of a process, 0 when it is gone.
inline char process_state(pid_t pid) {
  auto line = process_line(pid);
  return line ? line->state : 0;
}

// This process's children that run as `uid`, ended or not.
inline std::vector<ProcessLine> children_running_as(uid_t uid) {
  std::vector<ProcessLine> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    auto line = process_line(pid);
    if (line && line->parent == ::getpid() && line->uid == uid) children.push_back(*line);
  }
  ::closedir(proc);
  return children;
}

// True when `pid` has a descriptor of /dev/fuse open.
inline bool holds_fuse_device(pid_t pid) {
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (std::filesystem::read_symlink(entry.path(), error) == "/dev/fuse") return true;
  }
  return false;
}

class SilentFuse {
 public:
  enum class Holds { writes, everything };

  static constexpr std::chrono::seconds kGiveUp{120};
  // How long end() waits for the held callers to end once the device is closed.
  static constexpr std::chrono::seconds kEndWait{30};

  // Why a test cannot mount one here (the reason to skip with), none when it can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "mounting a FUSE file system takes root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "this machine has no /dev/fuse";
    return std::nullopt;
  }

  // Mounts over `folder` (which must exist), the root folder and `files` (name → content) owned by `owner`.
  SilentFuse(std::filesystem::path folder, Holds holds, uid_t owner, std::map<std::string, std::string> files = {})
      : folder_(std::move(folder)), holds_(holds), owner_(owner) {
    for (auto& [name, content] : files) files_.push_back(File{name, std::move(content)});
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (device_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      failure_ = std::string("open /dev/fuse: ") + std::strerror(errno);
      return;
    }
    const std::string options =
        "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("fuse", folder_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      failure_ = std::string("mount fuse: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    give_up_at_ = std::chrono::steady_clock::now() + kGiveUp;
    daemon_ = std::thread([this] { serve(); });
  }

  ~SilentFuse() {
    end();
    // Whatever a failed test left: the ended callers are reaped so that their account can go.
    for (const auto& child : children_running_as(owner_)) {
      if (child.state == 'Z') ::waitpid(child.pid, nullptr, WNOHANG);
    }
    if (stop_[0] >= 0) ::close(stop_[0]);
    if (stop_[1] >= 0) ::close(stop_[1]);
  }

  SilentFuse(const SilentFuse&) = delete;
  SilentFuse& operator=(const SilentFuse&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& failure() const { return failure_; }
  bool gave_up() const { return gave_up_; }

  // The processes whose requests are held now.
  std::vector<pid_t> held_callers() const {
    std::lock_guard guard(lock_);
    std::vector<pid_t> callers;
    for (const auto& request : held_) {
      if (std::find(callers.begin(), callers.end(), request.caller) == callers.end()) callers.push_back(request.caller);
    }
    return callers;
  }

  // Stops the daemon, closes the device (which ends every request still held, and with it the callers) and
  // unmounts; then waits until this process's children running as the owner have all ended.
  void end() {
    if (daemon_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      daemon_.join();
    }
    if (device_ >= 0) {
      // A job of the owner's that kept a copy of the device would keep the connection, and its own request held,
      // alive after ours closes: answer what is held first, so that the test fails rather than hangs.
      for (const auto& child : children_running_as(owner_)) {
        if (child.state != 'Z' && holds_fuse_device(child.pid)) {
          ADD_FAILURE() << "process " << child.pid << " of the owner holds the test's /dev/fuse";
          answer_held(-EIO);
          break;
        }
      }
      ::close(device_);
      device_ = -1;
    }
    if (mounted_) {
      ::umount2(folder_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    for (;;) {
      const auto children = children_running_as(owner_);
      const bool all_ended =
          std::all_of(children.begin(), children.end(), [](const ProcessLine& child) { return child.state == 'Z'; });
      if (all_ended) return;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "a process of the owner's did not end once the file system went";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  struct File {
    std::string name;
    std::string content;
  };
  struct HeldRequest {
    std::uint64_t unique;
    pid_t caller;
  };

  static constexpr std::uint64_t kRootNode = FUSE_ROOT_ID;
  // Node ids of the files: kFirstFileNode + their index.
  static constexpr std::uint64_t kFirstFileNode = 2;

  static bool is_change(std::uint32_t opcode) {
    switch (opcode) {
      case FUSE_SETATTR:
      case FUSE_SYMLINK:
      case FUSE_MKNOD:
      case FUSE_MKDIR:
      case FUSE_UNLINK:
      case FUSE_RMDIR:
      case FUSE_RENAME:
      case FUSE_LINK:
      case FUSE_WRITE:
      case FUSE_SETXATTR:
      case FUSE_REMOVEXATTR:
      case FUSE_CREATE:
      case FUSE_FALLOCATE:
      case FUSE_RENAME2:
      case FUSE_COPY_FILE_RANGE:
      case FUSE_TMPFILE: return true;
      default: return false;
    }
  }

  void serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
      pollfd entries[2] = {{device_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      int timeout = -1;
      if (!gave_up_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at_ - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<long long>(0, left.count()));
      }
      const int ready = ::poll(entries, 2, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (entries[1].revents & POLLIN) != 0) return;
      if (ready == 0) {
        gave_up_ = true;
        answer_held(-EIO);
        continue;
      }
      const ssize_t got = ::read(device_, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted, or the connection ended
      fuse_in_header header;
      std::memcpy(&header, buffer.data(), sizeof header);
      handle(header, buffer.data() + sizeof header, static_cast<std::size_t>(got) - sizeof header);
    }
  }

  void handle(const fuse_in_header& header, const char* body, std::size_t body_size) {
    switch (header.opcode) {
      case FUSE_INIT: {
        fuse_init_in in{};
        std::memcpy(&in, body, std::min(body_size, sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = in.max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 64 * 1024;
        out.time_gran = 1;
        reply(header.unique, 0, &out, sizeof out);
        return;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT: return;  // never answered; an interrupt changes nothing held
      default: break;
    }
    if (gave_up_) return reply(header.unique, -EIO);
    const bool writing_open = header.opcode == FUSE_OPEN && body_size >= sizeof(fuse_open_in) && [&] {
      fuse_open_in in{};
      std::memcpy(&in, body, sizeof in);
      return (in.flags & O_ACCMODE) != O_RDONLY || (in.flags & O_TRUNC) != 0;
    }();
    if (holds_ == Holds::everything || is_change(header.opcode) || writing_open) {
      std::lock_guard guard(lock_);
      held_.push_back(HeldRequest{header.unique, static_cast<pid_t>(header.pid)});
      return;
    }
    switch (header.opcode) {
      case FUSE_LOOKUP: {
        const std::string name(body, strnlen(body, body_size));
        for (std::size_t index = 0; index < files_.size(); ++index) {
          if (header.nodeid != kRootNode || files_[index].name != name) continue;
          fuse_entry_out out{};
          out.nodeid = kFirstFileNode + index;
          out.generation = 1;
          out.attr = attributes(out.nodeid);
          return reply(header.unique, 0, &out, sizeof out);
        }
        return reply(header.unique, -ENOENT);
      }
      case FUSE_GETATTR: {
        if (!known(header.nodeid)) return reply(header.unique, -ENOENT);
        fuse_attr_out out{};
        out.attr = attributes(header.nodeid);
        return reply(header.unique, 0, &out, sizeof out);
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        out.fh = header.nodeid;
        return reply(header.unique, 0, &out, sizeof out);
      }
      case FUSE_READ: {
        fuse_read_in in{};
        std::memcpy(&in, body, std::min(body_size, sizeof in));
        if (header.nodeid < kFirstFileNode || !known(header.nodeid)) return reply(header.unique, -EISDIR);
        const std::string& content = files_[header.nodeid - kFirstFileNode].content;
        const std::size_t from = std::min<std::size_t>(in.offset, content.size());
        const std::size_t size = std::min<std::size_t>(in.size, content.size() - from);
        return reply(header.unique, 0, content.data() + from, size);
      }
      case FUSE_READDIR: return reply(header.unique, 0);  // an empty listing: nothing here lists the folder
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        return reply(header.unique, 0, &out, sizeof out);
      }
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_FLUSH:
      case FUSE_FSYNC:
      case FUSE_FSYNCDIR:
      case FUSE_ACCESS: return reply(header.unique, 0);
      default: return reply(header.unique, -ENOSYS);
    }
  }

  bool known(std::uint64_t node) const { return node == kRootNode || (node >= kFirstFileNode && node - kFirstFileNode < files_.size()); }

  fuse_attr attributes(std::uint64_t node) const {
    fuse_attr attr{};
    attr.ino = node;
    attr.uid = owner_;
    attr.gid = 65534;
    attr.blksize = 4096;
    if (node == kRootNode) {
      attr.mode = S_IFDIR | 0755;
      attr.nlink = 2;
    } else {
      attr.mode = S_IFREG | 0644;
      attr.nlink = 1;
      attr.size = files_[node - kFirstFileNode].content.size();
      attr.blocks = (attr.size + 511) / 512;
    }
    return attr;
  }

  // A reply to a request the kernel has dropped meanwhile (its caller interrupted) fails with ENOENT: nothing to do.
  void reply(std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0) {
    fuse_out_header out{};
    out.len = static_cast<std::uint32_t>(sizeof out + (error == 0 ? size : 0));
    out.error = error;
    out.unique = unique;
    iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), error == 0 ? size : 0}};
    (void)!::writev(device_, parts, parts[1].iov_len > 0 ? 2 : 1);
  }

  void answer_held(int error) {
    std::vector<HeldRequest> held;
    {
      std::lock_guard guard(lock_);
      held.swap(held_);
    }
    for (const auto& request : held) reply(request.unique, error);
  }

  std::filesystem::path folder_;
  Holds holds_;
  uid_t owner_;
  std::vector<File> files_;
  int device_ = -1;
  int stop_[2] = {-1, -1};
  bool mounted_ = false;
  std::string failure_;
  std::chrono::steady_clock::time_point give_up_at_;
  std::atomic<bool> gave_up_{false};
  mutable std::mutex lock_;
  std::vector<HeldRequest> held_;
  std::thread daemon_;
};

}  // namespace brenvia::test_peers
