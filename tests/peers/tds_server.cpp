/*
 * Runs a scripted TDS server as a Python peer process and reads back what it recorded. start
 * writes the JSON script into a fresh temporary folder and launches the peer with its request log
 * and table state in that same folder. It keeps the peer's pid and port. log and tables read those
 * files later, and the destructor kills the peer.
 */
#include "peers/tds_server.hpp"

#include <fstream>
#include <iterator>

#include "peers/peer_process.hpp"

namespace brenvia::test_peers {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

Result<std::unique_ptr<TdsServer>, std::string> TdsServer::start(const std::string& script_json) {
  std::unique_ptr<TdsServer> server(new TdsServer());
  server->workdir_ = TempFolder::make("brenvia-tds-server");
  if (!server->workdir_) return fail(std::string("cannot make the TDS server's folder"));
  const std::string script_path = (*server->workdir_ / "script.json").string();
  {
    std::ofstream script(script_path, std::ios::binary);
    script << script_json;
    if (!script) return fail(std::string("cannot write the TDS server's script"));
  }

  constexpr std::string_view kReady = "ready port=";
  auto started = start_peer({BRENVIA_PYTHON3, BRENVIA_TDS_SERVER_SCRIPT, "--script", script_path, "--log",
                             (*server->workdir_ / "requests.log").string(), "--state",
                             (*server->workdir_ / "tables.json").string()},
                            (*server->workdir_ / "stderr.log").string(), kReady, std::chrono::seconds(10));
  if (!started) return fail("the TDS server: " + started.error());
  server->pid_ = started->pid;
  // The port is the text after the ready prefix: a ready line "ready port=51234" gives 51234.
  server->port_ = static_cast<std::uint16_t>(std::stoi(started->ready_line.substr(kReady.size())));
  return server;
}

TdsServer::~TdsServer() { kill_peer(pid_); }

std::vector<std::string> TdsServer::log() const {
  std::vector<std::string> lines;
  std::ifstream in(*workdir_ / "requests.log", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // Empty lines are skipped, so each entry is one logged request.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string TdsServer::tables() const {
  const std::string text = file_text(*workdir_ / "tables.json");
  // A missing or empty state file reads as an empty JSON object.
  return text.empty() ? std::string("{}") : text;
}

}  // namespace brenvia::test_peers
