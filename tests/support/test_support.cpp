/*
 * Runs the real vrel and vrel-relay binaries as child processes and provides the directories, file
 * contents and output parsing that tests need around them. runProgram() starts a program, feeds
 * and drains its pipes in one poll loop and waits for its end; Profile::vrel() and
 * RelayProcess::admin() go through it. RelayProcess::start() instead leaves its child running
 * after reading the URL it prints, and kill() reaps it. pid_ tells whether there is a child to
 * reap, and listen_ carries the port from one start to the next.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace vrel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vrel-test-XXXXXX";
  // mkdtemp() replaces the X's in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A file that cannot be opened gives "", the same as an empty one.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string randomContent(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  // The tail takes one draw per byte: for size 20, two draws fill bytes 0 to 15 and four more fill
  // bytes 16 to 19.
  for (std::size_t i = size - size % 8; i < size; ++i) out[i] = static_cast<char>(gen());
  return out;
}

std::string transferID(const std::string& send_output) {
  std::smatch m;
  // The ID must be followed directly by a newline, so a line cut off before its end gives "".
  static const std::regex line("Transfer ID: (\\S+)\n");
  return std::regex_search(send_output, m, line) ? m[1].str() : "";
}

void writeWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

namespace {

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

CommandResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input,
                         const std::string& cwd) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // dup2() clears close-on-exec on descriptors 0 to 2, so the child keeps just those. If it
  // inherited the write end of its own input pipe, it would never see end of input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return {};
  }
  std::vector<std::string> env_strings;
  auto full_env = env;
  if (!full_env.count("PATH")) full_env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  if (!full_env.count("TZ")) full_env["TZ"] = "UTC";
  for (const auto& [k, v] : full_env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must not change from here until execve(). The
  // arrays are built before fork() because allocating in the child of a threaded process can
  // deadlock.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Exit code 126 means the directory could not be entered and 127 that the program could not be
    // run. _exit() keeps the child from flushing the test's buffered output or running its exit
    // handlers.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held its own copy of the write ends, reading the output would never reach end
  // of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  CommandResult result;
  // A blocking write of input larger than the pipe could hang both sides: the child stuck on a
  // full output pipe, the parent not reading it.
  setNonBlocking(in_pipe[1]);
  std::size_t written = 0;
  // With no input the pipe is closed at once, so a child that reads standard input sees its end
  // instead of waiting.
  if (input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  int open_fds = 2;
  bool out_open = true, err_open = true;
  while (open_fds > 0 || in_pipe[1] >= 0) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_pipe[1] >= 0) fds.push_back({in_pipe[1], POLLOUT, 0});
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const auto& p : fds) {
      // A hang-up without data also sets revents; the read below then returns 0, which closes that
      // stream's part of the loop.
      if (p.revents == 0) continue;
      if (p.fd == in_pipe[1]) {
        ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == input.size()) {
          close(in_pipe[1]);
          in_pipe[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (p.fd == out_pipe[0]) out_open = false;
        if (p.fd == err_pipe[0]) err_open = false;
        --open_fds;
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // The shell's convention: a child killed by SIGKILL (9) gives 137, one killed by SIGTERM (15)
    // gives 143.
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

RelayProcess::RelayProcess(const std::string& data_dir, std::vector<std::string> extra_args,
                           std::string stderr_path)
    : extra_args_(std::move(extra_args)), stderr_path_(std::move(stderr_path)) {
  if (data_dir.empty()) {
    // Only a directory made here is removed with this object; a given data_dir is used as it
    // stands and left in place.
    own_dir_ = std::make_unique<TempDir>();
    data_dir_ = own_dir_->path() + "/relay";
  } else {
    data_dir_ = data_dir;
  }
  start();
}

void RelayProcess::start() {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
  // Tests create many accounts from one address; the rate limit has its own
  // test, which passes its own values after these.
  std::vector<std::string> args{VREL_RELAY_BINARY, "--listen",        listen_,
                                "--data",          data_dir_,         "--accounts-per-hour",
                                "1000000",         "--account-burst", "100000"};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out_pipe[1], 1);
    if (!stderr_path_.empty()) {
      // Appending keeps the log from before a restart. If the file cannot be opened, standard
      // error stays the test's own.
      int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) dup2(err, 2);
    }
    // Unlike runProgram(), this passes on the test's whole environment.
    execv(VREL_RELAY_BINARY, argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  // The first line of the relay's output is its base URL.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_pipe[0], POLLIN, 0};
    // The short poll timeout lets the loop check the 20 second deadline again even when the relay
    // prints nothing.
    if (poll(&p, 1, 200) <= 0) continue;
    char c[256];
    ssize_t n = read(out_pipe[0], c, sizeof c);
    // End of file means the relay closed its output, usually by exiting, before a full line came,
    // so waiting longer is pointless.
    if (n <= 0) break;
    line.append(c, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  line = line.substr(0, line.find('\n'));
  // Recorded as a test failure without ending the process; pid_ stays set, so the destructor still
  // reaps the child.
  if (line.rfind("http", 0) != 0) {
    ADD_FAILURE() << "vrel-relay did not start: " << line;
    return;
  }
  url_ = line;
  // Restarts reuse the same port so clients keep their configuration.
  listen_ = url_.substr(url_.find("://") + 3);
}

// Waits without a time limit, so the signal must be one that ends the relay. Resetting pid_ makes
// a later call, such as the destructor's, do nothing.
void RelayProcess::kill(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RelayProcess::restart() {
  // Returns only after the old process is reaped, so it no longer holds the port and data
  // directory when the new one starts.
  kill(SIGTERM);
  start();
}

RelayProcess::~RelayProcess() { kill(SIGTERM); }

CommandResult RelayProcess::admin(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"--data", data_dir_};
  // A relay on a shared database is administered through the database.
  for (std::size_t i = 0; i + 1 < extra_args_.size(); ++i) {
    // Recognised only as two separate arguments; if given more than once, the last one counts. It
    // replaces --data rather than joining it.
    if (extra_args_[i] == "--database") all = {"--database", extra_args_[i + 1]};
  }
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(VREL_RELAY_BINARY, all, {});
}

Profile::Profile(const std::string& relay_url) {
  vrel_home_ = dir_.path() + "/vrel-home";
  fs::create_directories(vrel_home_);
  // Owner access only, mode 0700.
  fs::permissions(vrel_home_, fs::perms::owner_all);
  fs::create_directories(dir_.path() + "/home");
  // Point the profile at the test relay and a private download directory,
  // as a user would.
  const std::pair<const char*, std::string> settings[] = {{"url", relay_url},
                                                          {"download_dir", downloads()},
                                                          {"free_server", "127.0.0.1"},
                                                          {"paid_server", "127.0.0.1"}};
  for (const auto& [key, value] : settings) {
    // vrel() builds its environment from vrel_home_ and the home directory, so both are set up
    // before this first call.
    CommandResult r = vrel({"config", "set", key, value});
    if (r.exit_code != 0) ADD_FAILURE() << "vrel config set " << key << ": " << r.err;
  }
}

std::map<std::string, std::string> Profile::env() const {
  // HOME is replaced too, so the binary does not pick up the home directory of whoever runs the
  // tests.
  return {{"VREL_HOME", vrel_home_}, {"HOME", dir_.path() + "/home"}};
}

CommandResult Profile::vrel(const std::vector<std::string>& args, const std::string& input,
                            const std::string& cwd) const {
  return runProgram(VREL_BINARY, args, env(), input, cwd);
}

}  // namespace vrel::testing
