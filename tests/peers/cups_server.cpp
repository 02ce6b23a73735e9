/*
 * Runs a private cupsd for tests and drives it. start() builds a temporary root with config, spool
 * and output folders, links the system's filter and daemon folders, and writes the two back-end
 * scripts and both configuration files. It then forks cupsd in the foreground, polls its Unix
 * socket until it answers, and points CUPS_SERVER at it. hold_jobs() and wait_held_job() talk to
 * the usb script only through files: a hold marker it polls and the job-<id>.held files it leaves.
 * run() and add_queue() run command-line tools against the socket, and stop(), called by the
 * destructor, restores CUPS_SERVER before ending the scheduler.
 */
#include "peers/cups_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace brenvia::testing {
namespace {

namespace fs = std::filesystem;

// The stream is closed at the end of the inner block, before chmod sets the mode. False when the
// write or the chmod fails.
bool write_text(const fs::path& file, std::string_view text, mode_t mode = 0644) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return ::chmod(file.c_str(), mode) == 0;
}

// Converts millimetres to PostScript points at 72 per inch and 25.4 mm per inch, with three
// decimals: 76 mm gives 76 * 72 / 25.4 = "215.433".
std::string points(double mm) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", mm * 72.0 / 25.4);
  return text;
}

// PageSize and PageRegion get identical entries, so either keyword selects the same size. Every
// default names the first size, e.g. "*DefaultPageSize: 76x130mm".
std::string ppd_text(const TestDriver& driver) {
  std::ostringstream ppd;
  ppd << "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
      << "*LanguageEncoding: ISOLatin1\n*PCFileName: \"LABEL.PPD\"\n*Manufacturer: \"Brenvia\"\n"
      << "*Product: \"(" << driver.model << ")\"\n*ModelName: \"" << driver.model << "\"\n*ShortNickName: \""
      << driver.model << "\"\n*NickName: \"" << driver.model << "\"\n*PSVersion: \"(3010.000) 0\"\n"
      << "*LanguageLevel: \"3\"\n*ColorDevice: False\n*DefaultColorSpace: Gray\n*FileSystem: False\n"
      << "*Throughput: \"1\"\n*LandscapeOrientation: Plus90\n*TTRasterizer: Type42\n*cupsVersion: 2.4\n"
      // The back end receives the PWG raster exactly as sent.
      << "*cupsFilter2: \"image/pwg-raster image/pwg-raster 0 -\"\n";
  // With no sizes, the default keywords are written with an empty name.
  const std::string first = driver.sizes.empty() ? std::string() : driver.sizes.front().name;
  for (std::string_view keyword : {"PageSize", "PageRegion"}) {
    ppd << "*OpenUI *" << keyword << "/Media Size: PickOne\n*OrderDependency: 10 AnySetup *" << keyword << "\n"
        << "*Default" << keyword << ": " << first << "\n";
    for (const auto& size : driver.sizes) {
      ppd << "*" << keyword << " " << size.name << "/" << size.name << ": \"<</PageSize[" << points(size.width_mm)
          << " " << points(size.height_mm) << "]>>setpagedevice\"\n";
    }
    ppd << "*CloseUI: *" << keyword << "\n";
  }
  ppd << "*DefaultImageableArea: " << first << "\n";
  for (const auto& size : driver.sizes) {
    // The imageable area is lower-left then upper-right in points. A 76x130 size with zero margins
    // gives "0.000 0.000 215.433 368.504".
    ppd << "*ImageableArea " << size.name << "/" << size.name << ": \"" << points(size.left_mm) << " "
        << points(size.bottom_mm) << " " << points(size.width_mm - size.right_mm) << " "
        << points(size.height_mm - size.top_mm) << "\"\n";
  }
  ppd << "*DefaultPaperDimension: " << first << "\n";
  for (const auto& size : driver.sizes) {
    ppd << "*PaperDimension " << size.name << "/" << size.name << ": \"" << points(size.width_mm) << " "
        << points(size.height_mm) << "\"\n";
  }
  // The Resolution group is left out when the driver lists no resolution. Otherwise the first one
  // is the default, e.g. 203dpi.
  if (!driver.resolutions.empty()) {
    ppd << "*OpenUI *Resolution/Resolution: PickOne\n*OrderDependency: 10 AnySetup *Resolution\n"
        << "*DefaultResolution: " << driver.resolutions.front() << "dpi\n";
    for (int dpi : driver.resolutions) {
      ppd << "*Resolution " << dpi << "dpi/" << dpi << " DPI: \"<</HWResolution[" << dpi << " " << dpi
          << "]>>setpagedevice\"\n";
    }
    ppd << "*CloseUI: *Resolution\n";
  }
  ppd << "*DefaultFont: Courier\n*Font Courier: Standard \"(001.004)\" Standard ROM\n";
  return ppd.str();
}

// A successful connect means cupsd is listening. The zeroed address keeps sun_path terminated even
// when strncpy truncates a long path.
bool socket_answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Every early return destroys `server`, whose destructor runs stop(). pid_ is still -1 then, so no
// process is signalled.
std::unique_ptr<CupsServer> CupsServer::start(std::string* error) {
  auto report = [error](std::string text) -> std::unique_ptr<CupsServer> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  std::unique_ptr<CupsServer> server(new CupsServer());
  server->temp_folder_ = test_peers::TempFolder::make("brenvia-cups");
  if (!server->temp_folder_) return report("no temporary folder");
  server->root_ = server->temp_folder_->path();
  const fs::path& root = server->root_;
  // The scheduler's user (lp) runs the back end: it must reach the spool and write the output folder.
  ::chmod(root.c_str(), 0755);
  std::error_code ec;
  // Each folder gets 0755. Then output and tmp become 01777 so that the back end, running as lp,
  // can create files there.
  for (const char* sub :
       {"conf", "spool", "cache", "state", "log", "bin", "bin/backend", "output", "tmp", "ppd", "control"}) {
    fs::create_directories(root / sub, ec);
    if (ec) return report("cannot make " + (root / sub).string());
    ::chmod((root / sub).c_str(), 0755);
  }
  ::chmod((root / "output").c_str(), 01777);
  ::chmod((root / "tmp").c_str(), 01777);
  // The system's filters and cups-exec, through which the scheduler runs every filter and back end.
  for (const char* sub : {"filter", "daemon"}) {
    fs::create_symlink(fs::path("/usr/lib/cups") / sub, root / "bin" / sub, ec);
    if (ec) return report(std::string("cannot link the ") + sub + " folder");
  }
  // Network queues are only listed and probed, never printed to: their back end fails every job.
  if (!write_text(root / "bin/backend/socket", "#!/bin/sh\n[ $# -ge 5 ] || exit 0\nexit 1\n", 0755)) {
    return report("cannot write the socket back end");
  }
  const std::string output = (root / "output").string();
  const std::string hold = (root / "control/hold").string();
  // The scheduler passes the job id as $1, the title as $3, the options as $5 and the file as $6;
  // without $6 the script reads standard input. The document is written to .part and then renamed,
  // so a .pwg file is only ever seen whole. A held job polls the marker every 20 ms.
  if (!write_text(root / "bin/backend/usb",
                  "#!/bin/sh\n"
                  "# Device discovery (no arguments) finds nothing.\n"
                  "[ $# -ge 5 ] || exit 0\n"
                  "# While the test holds the back end, a job waits here (marked as held) until it lets go.\n"
                  "if [ -e '" + hold + "' ]; then\n"
                  "  : > '" + output + "/job-'\"$1\"'.held'\n"
                  "  while [ -e '" + hold + "' ]; do sleep 0.02; done\n"
                  "fi\n"
                  "printf '%s' \"$3\" > '" + output + "/job-'\"$1\"'.title'\n"
                  "printf '%s' \"$5\" > '" + output + "/job-'\"$1\"'.options'\n"
                  "cat \"${6:--}\" > '" + output + "/job-'\"$1\"'.part' || exit 1\n"
                  "mv '" + output + "/job-'\"$1\"'.part' '" + output + "/job-'\"$1\"'.pwg'\n",
                  0755)) {
    return report("cannot write the usb back end");
  }
  server->socket_ = (root / "cups.sock").string();
  const std::string r = root.string();
  // MaxJobs 0 lifts the job limit, and PreserveJobHistory keeps completed jobs queryable.
  // FileDevice Yes permits file: device URIs.
  if (!write_text(root / "conf/cupsd.conf",
                  "Listen " + server->socket_ + "\nLogLevel warn\nBrowsing Off\nBrowseLocalProtocols none\n"
                  "WebInterface No\nPreserveJobHistory Yes\nPreserveJobFiles No\nMaxJobs 0\n"
                  "MaxRequestSize " + std::to_string(CupsServer::kMaxRequestBytes) + "\n"
                  "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n") ||
      !write_text(root / "conf/cups-files.conf",
                  "ServerRoot " + r + "/conf\nRequestRoot " + r + "/spool\nCacheDir " + r + "/cache\nStateDir " + r +
                      "/state\nServerBin " + r + "/bin\nTempDir " + r + "/tmp\nErrorLog " + r +
                      "/log/error_log\nAccessLog " + r + "/log/access_log\nPageLog " + r +
                      "/log/page_log\nUser lp\nGroup lp\nFileDevice Yes\n")) {
    return report("cannot write the scheduler's configuration");
  }

  const std::string conf = r + "/conf/cupsd.conf";
  const std::string files = r + "/conf/cups-files.conf";
  // -f keeps cupsd in the foreground, so pid_ is the scheduler itself. PR_SET_PDEATHSIG kills it
  // when the parent dies, and stderr stays attached. 127 means the exec failed.
  const pid_t pid = ::fork();
  if (pid < 0) return report("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    ::execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  server->pid_ = pid;
  // Polls every 10 ms for up to 30 s. A child reaped in the meantime ended early, and its error
  // log becomes the reason.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!socket_answers(server->socket_)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The process is already reaped, so stop() must not signal or wait for this pid.
      server->pid_ = -1;
      std::ifstream log(root / "log/error_log");
      std::stringstream text;
      text << log.rdbuf();
      return report("cupsd ended at start: " + text.str());
    }
    if (std::chrono::steady_clock::now() > limit) return report("cupsd did not start within 30 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Remembered so that stop() can put CUPS_SERVER back, or remove it when it was unset.
  if (const char* previous = std::getenv("CUPS_SERVER")) server->previous_server_ = previous;
  ::setenv("CUPS_SERVER", server->socket_.c_str(), 1);
  server->server_set_ = true;
  return server;
}

CupsServer::~CupsServer() { stop(); }

// Restores the environment first, then asks cupsd to end with SIGTERM. It polls every 5 ms for up
// to 20 s before SIGKILL and a blocking wait. A second call does nothing, since both flags are
// cleared.
void CupsServer::stop() {
  if (server_set_) {
    if (previous_server_) {
      ::setenv("CUPS_SERVER", previous_server_->c_str(), 1);
    } else {
      ::unsetenv("CUPS_SERVER");
    }
    server_set_ = false;
  }
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  // waitpid returns 0 while the child runs. Its pid (reaped) or -1 (error) ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

// Removing a marker that is absent is not an error, so hold_jobs(false) then still returns true.
bool CupsServer::hold_jobs(bool hold) const {
  const fs::path marker = root_ / "control/hold";
  if (hold) return write_text(marker, "");
  std::error_code ec;
  fs::remove(marker, ec);
  return !ec;
}

// Returns whichever matching entry the directory listing yields first. substr(4, size - 9) strips
// "job-" and ".held": job-12.held (11 characters) gives substr(4, 2) = "12".
std::optional<std::uint32_t> CupsServer::wait_held_job(std::chrono::milliseconds timeout) const {
  const auto limit = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::error_code ec;
    // When the folder cannot be listed, `ec` is set and the loop sees no entries, so the scan only
    // ends at the time-out.
    for (const auto& entry : fs::directory_iterator(output_folder(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("job-") && name.ends_with(".held")) {
        return static_cast<std::uint32_t>(std::stoul(name.substr(4, name.size() - 9)));
      }
    }
    if (std::chrono::steady_clock::now() > limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

fs::path CupsServer::job_file(std::uint32_t job_id) const {
  return output_folder() / ("job-" + std::to_string(job_id) + ".pwg");
}

// A bare program name is looked up in /usr/sbin, falling back to /usr/bin. CUPS_SERVER is put
// first and any inherited value dropped, so the tool always reaches this scheduler.
bool CupsServer::run(std::vector<std::string> argv, std::string* output) const {
  if (argv.empty()) return false;
  std::string program = argv.front();
  if (program.find('/') == std::string::npos) {
    program = fs::exists("/usr/sbin/" + program) ? "/usr/sbin/" + program : "/usr/bin/" + program;
  }
  // Everything the child needs is made before the fork: the caller may have other threads, and the child
  // must not allocate before it executes the program.
  std::vector<char*> args;
  // The pointers point into the by-value `argv`, which outlives the execve.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> environment{"CUPS_SERVER=" + socket_};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("CUPS_SERVER=", 0) != 0) environment.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int pipe_fds[2];
  // O_CLOEXEC keeps other children from inheriting the pipe. dup2 onto fd 1 clears that flag for
  // the copy the tool writes to.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 2);
    }
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  // Reads until end of file, which comes once the tool and every other holder of the write end
  // have closed it. Interrupted reads are retried.
  for (;;) {
    ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Retries an interrupted wait so that `status` always describes the exited child.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = std::move(text);
  // A tool killed by a signal or exiting non-zero returns false. Its output is still handed back.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string CupsServer::error_log() const {
  std::ifstream log(root_ / "log/error_log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

// Each queue gets a PPD of its own from the mutable counter, e.g. driver-1.ppd then driver-2.ppd.
// -E enables the queue and makes it accept jobs.
bool CupsServer::add_queue(std::string_view name, std::string_view device_uri, const TestDriver& driver) const {
  const fs::path ppd = root_ / "ppd" / ("driver-" + std::to_string(++ppd_count_) + ".ppd");
  if (!write_text(ppd, ppd_text(driver))) return false;
  return run({"lpadmin", "-p", std::string(name), "-E", "-v", std::string(device_uri), "-P", ppd.string()});
}

// The files describe device 1-1 and its interface 1-1:1.0. Folder creation errors are ignored; a
// folder that is missing shows up as a failed write.
bool lay_usb_label_printer(const std::filesystem::path& sysfs_root) {
  const auto devices = sysfs_root / "bus/usb/devices";
  const std::pair<const char*, const char*> files[] = {
      {"1-1/idVendor", "0a5f\n"},       {"1-1/idProduct", "0164\n"}, {"1-1/serial", "T1\n"},
      {"1-1/manufacturer", "Brenvia\n"}, {"1-1/product", "Label\n"},  {"1-1:1.0/bInterfaceClass", "07\n"}};
  for (const auto& [name, text] : files) {
    std::error_code ignored;
    std::filesystem::create_directories((devices / name).parent_path(), ignored);
    std::ofstream out(devices / name);
    out << text;
    if (!out) return false;
  }
  return true;
}

}  // namespace brenvia::testing
