// What a command works with, set up once by the front end: the data
// directory, the configuration, where normal output goes, and the relay
// client. Each is found on first use, so a command that needs no relay
// never reads the relay URL, and a test can put a stand-in relay in place.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay_client/server_client.h"
#include "storage/config.h"

namespace vrel {

// Whether a relay URL keeps the credential off the network in the clear:
// https, or http to this machine (localhost, 127.0.0.0/8, ::1).
bool isProtectedRelayURL(std::string_view url);

class CommandContext {
 public:
  explicit CommandContext(std::FILE* out = stdout, std::FILE* err = stderr)
      : out_(out), err_(err) {}
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  // Normal output and diagnostics.
  std::FILE* out() const { return out_; }
  std::FILE* err() const { return err_; }

  // The private data directory (created if missing).
  Result<std::string> dataDir();
  // vrel.toml, loaded once.
  Result<const Config*> config();
  // The relay client for the configured URL, created on first use; the
  // stand-in when one was given. A plain-http URL to another machine gets
  // one warning on err().
  Result<ServerClient*> relay();
  // Makes `relay` (not owned; must outlive the context) the relay client.
  void useRelay(ServerClient* relay) { relay_ = relay; }

  // The line that follows a command's error when the relay gave no answer
  // while the configured URL is still the built-in one, which a new user
  // may not know to change; empty otherwise.
  std::string relayHint(const Error& err);

 private:
  std::FILE* out_;
  std::FILE* err_;
  std::optional<std::string> data_dir_;
  std::optional<Config> config_;
  std::unique_ptr<HTTPServerClient> owned_relay_;
  ServerClient* relay_ = nullptr;
};

}  // namespace vrel
