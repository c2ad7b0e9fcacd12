// What a command works with, set up once by the front end: the local state
// (data directory, local key), the configuration, where output goes, and
// the relay client. Each is found on first use and then kept for the run,
// so a command that needs no relay never reads the relay URL, and a test
// can put a stand-in relay in place.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "context/output.h"
#include "relay_client/http_client.h"
#include "relay_client/relay_api.h"
#include "relay_client/retrying_transport.h"
#include "context/transfer_progress.h"
#include "storage/config.h"
#include "storage/local_state.h"

namespace vrel {

// Whether a relay URL keeps the credential off the network in the clear:
// https, or http to this machine (localhost, 127.0.0.0/8, ::1).
bool isProtectedRelayURL(std::string_view url);

class CommandContext {
 public:
  // `dirs` is the environment the data directory is found from, as the
  // front end read it.
  explicit CommandContext(UserDirs dirs, std::FILE* out = stdout, std::FILE* err = stderr)
      : output_(out, err), err_(err), out_is_terminal_(isTerminal(out)), local_(std::move(dirs)) {
    // Under -json the output turns a transfer's events into records.
    progress_.subscribe(&output_);
  }
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  // Every line and record for standard output goes through output(), so
  // under -json no text reaches it; diagnostics go to err().
  Output& output() { return output_; }
  std::FILE* err() const { return err_; }
  // Standard input, read by `send -f -` and `-m -`; a test may give its own.
  std::FILE* in() const { return in_; }
  void useInput(std::FILE* in) { in_ = in; }
  // Whether standard output is a terminal, decided once: a sender's text is then
  // shown with its control characters escaped, and written exactly
  // otherwise. A test may set it.
  bool outIsTerminal() const { return out_is_terminal_; }
  void setOutIsTerminal(bool terminal) { out_is_terminal_ = terminal; }
  bool errIsTerminal() const { return isTerminal(err_); }

  // The data directory, its files and the local key, each found once.
  LocalState& local() { return local_; }
  // vrel.toml, loaded once.
  Result<const Config*> config();
  // Where received files go: the directory given for this run (`get -o`),
  // else the configured one.
  Result<std::string> downloadDir();
  void setDownloadDir(std::string dir) { download_dir_ = std::move(dir); }
  // Whether the file of a received transfer goes to standard output
  // instead (`get ID -o -`, through output().writeData); the report then
  // goes to err().
  bool filesToOutput() const { return files_to_output_; }
  void setFilesToOutput(bool on) {
    files_to_output_ = on;
    output_.setLinesToErr(on);
  }
  // The relay, bound to the credential of the command's account (empty
  // for requests made without one). Its transport is created for the
  // configured URL on first use, or is the stand-in when one was given. A
  // plain-http URL to another machine gets one warning on err().
  Result<Relay> relay(std::string credential = {});
  // Makes `transport` (not owned; must outlive the context) the road to
  // the relay.
  // `more` (may be empty) opens further connections to it, for pieces
  // sent or fetched side by side.
  void useRelay(Transport* transport, TransportFactory more = {}) {
    relay_ = transport;
    more_ = std::move(more);
  }

  // Exchanges that fail in a way a wait may cure are tried again within
  // `budget` (0: never), from the next relay() on. Only send and get ask.
  void retryWithin(std::chrono::milliseconds budget, RetryClock& clock = systemRetryClock());
  // The retry budget a command uses: its own -retry-for when given, else
  // `retry_for` in vrel.toml, else two minutes.
  Result<std::chrono::milliseconds> retryBudget(std::optional<std::chrono::milliseconds> option);
  // Progress of the transfer in flight; subscribe to hear it.
  TransferProgress& progress() { return progress_; }
  // The command's work resumes where it stopped when it is run again (a
  // streamed send or get), which the resume hint then says.
  void markResumable() { resumable_ = true; }

  // The lines that follow a command's error: when the relay gave no answer
  // while the configured URL is still the built-in one, which a new user
  // may not know to change; and when retries ran out on work that resumes.
  // Empty when neither applies.
  std::string relayHint(const Error& err);

 private:
  Output output_;
  static bool isTerminal(std::FILE* f);

  std::FILE* err_;
  std::FILE* in_ = stdin;
  bool out_is_terminal_;
  std::optional<std::string> download_dir_;
  bool files_to_output_ = false;
  LocalState local_;
  std::optional<Config> config_;
  std::unique_ptr<HTTPServerClient> owned_relay_;
  Transport* relay_ = nullptr;
  std::unique_ptr<RetryingTransport> retrying_;
  std::optional<std::pair<std::chrono::milliseconds, RetryClock*>> retry_;
  TransferProgress progress_;
  bool resumable_ = false;
  TransportFactory more_;
};

}  // namespace vrel
