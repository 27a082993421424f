#include "pelm-base/tests/support/dev_backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "pelm-base/src/json/parse.hpp"

extern char** environ;

namespace pelm_base::test_support {

namespace {

std::runtime_error fail(const std::string& what) {
  return std::runtime_error("dev backend: " + what);
}

const json::Value* member(const json::Value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o == nullptr ? nullptr : o->find(key);
}

}  // namespace

std::string source_dir() {
#ifdef PELM_SOURCE_DIR
  return PELM_SOURCE_DIR;
#else
  return ".";
#endif
}

std::unique_ptr<DevBackend> DevBackend::start(Options options) {
  std::unique_ptr<DevBackend> dev(new DevBackend());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw fail("pipe failed");

  const std::string script = source_dir() + "/tools/dev-backend/devbackend.py";
  std::vector<std::string> args = {"/usr/bin/python3", script,        "--host",
                                   options.host,       "--log-level", "warning"};
  if (options.insecure) args.push_back("--insecure");
  for (auto& a : options.extra_args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (std::getenv("DEV_BACKEND_TEST_LOG") == nullptr) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw fail(std::string("spawn failed: ") + std::strerror(rc));
  }
  dev->pid_ = pid;

  // The first line of standard output is the ready line.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      close(out[0]);
      throw fail("no ready line within 30 s");
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      close(out[0]);
      throw fail("exited before its ready line");
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  line.resize(line.find('\n'));
  auto ready = json::parse(line);
  if (!ready) throw fail("unreadable ready line: " + ready.error().to_string());
  dev->ready_ = std::move(*ready);

  const std::string control_url = dev->ready_string("control_url");  // http://127.0.0.1:port
  const auto colon = control_url.rfind(':');
  dev->control_host_ = control_url.substr(7, colon - 7);
  dev->control_port_ = static_cast<std::uint16_t>(std::stoi(control_url.substr(colon + 1)));
  dev->control_token_ = dev->ready_string("control_token");
  return dev;
}

DevBackend::~DevBackend() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string DevBackend::ready_string(std::string_view key) const {
  const json::Value* v = member(ready_, key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

std::uint16_t DevBackend::port() const {
  const json::Value* v = member(ready_, "port");
  return v != nullptr && v->if_u64() != nullptr ? static_cast<std::uint16_t>(*v->if_u64()) : 0;
}

ControlAnswer DevBackend::control(std::string_view method, std::string_view path,
                                  std::string_view json_body) const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(control_port_);
  inet_pton(AF_INET, control_host_.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw fail("cannot reach the control API");
  }
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  req += "Host: " + control_host_ + "\r\nConnection: close\r\n";
  req += "X-Control-Token: " + control_token_ + "\r\n";
  if (!json_body.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json_body.size()) +
           "\r\n";
  }
  req += "\r\n";
  req.append(json_body);
  for (std::size_t off = 0; off < req.size();) {
    const ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      throw fail("control request failed");
    }
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) throw fail("unreadable control answer");
  ControlAnswer answer;
  answer.status = static_cast<unsigned>(std::stoi(raw.substr(9, 3)));
  std::string head = raw.substr(0, head_end);
  std::string body = raw.substr(head_end + 4);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string plain;
    std::size_t pos = 0;
    for (;;) {
      const auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      const std::size_t len = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) break;
      plain.append(body, eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    body = std::move(plain);
  }
  answer.body = std::move(body);
  return answer;
}

json::Value DevBackend::control_json(std::string_view method, std::string_view path,
                                     std::string_view json_body) const {
  auto answer = control(method, path, json_body);
  if (answer.status < 200 || answer.status > 299) {
    throw fail("control call answered " + std::to_string(answer.status) + ": " + answer.body);
  }
  auto v = json::parse(answer.body);
  if (!v) throw fail("control answer is not JSON: " + v.error().to_string());
  return std::move(*v);
}

json::Value DevBackend::requests(std::uint64_t since, std::string_view filter) const {
  auto v = control_json("GET",
                        "/_control/requests?since=" + std::to_string(since) + std::string(filter));
  const json::Value* entries = member(v, "entries");
  return entries != nullptr ? *entries : json::Value(json::Array{});
}

std::uint64_t DevBackend::journal_next() const {
  auto v = control_json("GET", "/_control/requests?since=999999999");
  const json::Value* next = member(v, "next");
  return next != nullptr && next->if_u64() != nullptr ? *next->if_u64() : 0;
}

}  // namespace pelm_base::test_support
