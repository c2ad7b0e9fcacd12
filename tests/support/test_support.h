// Helpers for tests that run the real binaries: temporary directories, a
// real vrel-relay on a free loopback port, and running vrel with its own
// environment.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vrel::testing {

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& content);
// Permission bits of a path (the link itself for a link), or -1 when it
// cannot be stat'ed.
int modeOf(const std::string& path);
// `size` bytes from a generator seeded with `seed`: incompressible, and the
// same on every run.
std::string randomContent(std::size_t size, unsigned seed);
// The transfer ID on the first "Transfer ID:" line of a send's output, or
// "" when there is none.
std::string transferID(const std::string& send_output);

struct CommandResult {
  int exit_code = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
};

// Runs a program with exactly `env` as its environment (PATH and TZ are
// added when missing) and `input` on standard input.
CommandResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& input = "", const std::string& cwd = "");

// A running vrel-relay on 127.0.0.1 with its own data directory.
class RelayProcess {
 public:
  // Starts the relay with a fresh data directory inside `data_dir`
  // (or a new temporary one when empty). Aborts the test on failure.
  // With `stderr_path`, the relay's standard error (its access log) goes
  // to that file.
  explicit RelayProcess(const std::string& data_dir = "", std::vector<std::string> extra_args = {},
                        std::string stderr_path = "");
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  const std::string& url() const { return url_; }  // http://127.0.0.1:PORT
  const std::string& dataDir() const { return data_dir_; }
  pid_t pid() const { return pid_; }
  void kill(int signal);  // sends the signal and reaps the process
  void restart();         // starts again on the same data directory and port
  // Runs `vrel-relay --data DIR <args...>` (operator commands), or with
  // --database URL when the relay was started with one.
  CommandResult admin(const std::vector<std::string>& args) const;

 private:
  void start();
  std::unique_ptr<TempDir> own_dir_;
  std::string data_dir_;
  std::vector<std::string> extra_args_;
  std::string stderr_path_;
  std::string listen_ = "127.0.0.1:0";
  std::string url_;
  pid_t pid_ = -1;
};

// One user's installation: its own VREL_HOME, HOME and download directory.
class Profile {
 public:
  explicit Profile(const std::string& relay_url);
  // Runs the vrel binary with this profile's environment.
  CommandResult vrel(const std::vector<std::string>& args, const std::string& input = "",
                     const std::string& cwd = "") const;
  const std::string& home() const { return vrel_home_; }
  std::string downloads() const { return dir_.path() + "/downloads"; }
  const std::string& root() const { return dir_.path(); }
  std::map<std::string, std::string> env() const;

 private:
  TempDir dir_;
  std::string vrel_home_;
};

}  // namespace vrel::testing
