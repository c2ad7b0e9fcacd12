// Two users and one in-process relay, through the command handlers: what one
// command stores on the relay the next one finds, so a whole exchange (init,
// find, send, list, get) runs without a socket or another process.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/find_command.h"
#include "cli/init_command.h"
#include "receive/get.h"
#include "receive/list.h"
#include "send/send.h"
#include "storage/config.h"
#include "support/command.h"
#include "support/in_process_relay.h"
#include "support/test_support.h"
#include "support/vrel_home.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;
using testing::readWholeFile;
using testing::writeWholeFile;
using wire::Operation;

using Handler = Status (*)(CommandContext&, const std::vector<std::string>&);

class RelayRoundTrip : public ::testing::Test {
 protected:
  // Runs one command as `user`, each user with a data directory of their own.
  Status as(const std::string& user, Handler handler, const std::vector<std::string>& args,
            std::string* out = nullptr) {
    const std::string root = dir_.path() + "/" + user;
    testing::EnvGuard::set("VREL_HOME", root + "/vrel-home");
    testing::EnvGuard::set("HOME", root + "/home");
    if (!fs::exists(root)) {
      fs::create_directories(root + "/home");
      // The relay URL is never used: the relay is handed over directly.
      LocalState local(testing::userDirsOfProcess());
      Config config = defaultConfig(local.home());
      config.ServerURL = "http://127.0.0.1:1";
      config.DownloadDir = downloads(user);
      if (auto st = saveConfig(local, config); !st) return st;
    }
    Status st;
    std::string printed =
        testing::captureStdout([&] { st = testing::runCommand(handler, args, &relay_); });
    if (out != nullptr) *out = printed;
    return st;
  }
  std::string downloads(const std::string& user) const {
    return dir_.path() + "/" + user + "/downloads";
  }

  testing::EnvGuard env_;
  testing::TempDir dir_;
  testing::InProcessRelay relay_;
};

TEST_F(RelayRoundTrip, AnEnvelopeAndAStreamGoFromOneUserToTheOther) {
  ASSERT_TRUE(as("alice", runInit, {"alice"}));
  ASSERT_TRUE(as("bob", runInit, {"bob"}));

  std::string out;
  ASSERT_TRUE(as("alice", runFind, {"bob"}, &out));
  EXPECT_NE(out.find("Vrel name: bob\n"), std::string::npos) << out;

  const std::string note = dir_.file("note.txt");
  writeWholeFile(note, "a small file with the message");
  ASSERT_TRUE(as("alice", runSend, {"bob", "-m", "hello bob", "-f", note}, &out));
  // Two pieces: past the first 8 MiB by a little.
  std::string big(8 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const std::string archive = dir_.file("archive.bin");
  writeWholeFile(archive, big);
  ASSERT_TRUE(as("alice", runSend, {"bob", "-f", archive}, &out));
  EXPECT_NE(out.find("  piece 2/2 uploaded\n"), std::string::npos) << out;

  ASSERT_TRUE(as("bob", runList, {}, &out));
  EXPECT_NE(out.find("Waiting transfers for bob\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stream_"), std::string::npos) << out;

  ASSERT_TRUE(as("bob", runGet, {}, &out));
  EXPECT_NE(out.find("Message:\nhello bob\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Retrieved 2 of 2 waiting transfer(s).\n"), std::string::npos) << out;
  EXPECT_EQ(readWholeFile(downloads("bob") + "/note.txt"), "a small file with the message");
  EXPECT_EQ(readWholeFile(downloads("bob") + "/archive.bin"), big);

  // Both were removed from the relay once received.
  ASSERT_TRUE(as("bob", runList, {}, &out));
  EXPECT_EQ(out, "No waiting transfers.\n");

  // Each upload went to the relay once per piece.
  std::size_t pieces = 0;
  for (const auto& r : relay_.requests()) pieces += r.op == Operation::StoreStreamChunk;
  EXPECT_EQ(pieces, 2u);
}

// Pieces go in binary form when the relay offers it, and in JSON when it
// does not; the form a piece was stored in does not matter to the
// receiver.
TEST_F(RelayRoundTrip, PiecesTakeTheFormTheRelayOffers) {
  ASSERT_TRUE(as("alice", runInit, {"alice"}));
  ASSERT_TRUE(as("bob", runInit, {"bob"}));
  std::string big(8 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  big.replace(0, 6, "\n}\n{\"x");  // what a record's end looks like
  const std::string archive = dir_.file("archive.bin");
  writeWholeFile(archive, big);

  // Requests of `op` since the case began.
  std::size_t seen = 0;
  auto count = [&](Operation op) {
    auto all = relay_.requests();
    std::size_t n = 0;
    for (std::size_t k = seen; k < all.size(); ++k) n += all[k].op == op;
    return n;
  };
  const struct {
    bool send_binary, get_binary;
  } cases[] = {{true, true}, {true, false}, {false, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    seen = relay_.requests().size();
    relay_.offerBinaryPieces(cases[i].send_binary);
    std::string out;
    ASSERT_TRUE(as("alice", runSend, {"bob", "-f", archive}, &out)) << out;
    EXPECT_EQ(count(Operation::StoreStreamChunkBinary), cases[i].send_binary ? 2u : 0u);
    EXPECT_EQ(count(Operation::StoreStreamChunk), cases[i].send_binary ? 0u : 2u);

    relay_.offerBinaryPieces(cases[i].get_binary);
    ASSERT_TRUE(as("bob", runGet, {}, &out)) << out;
    EXPECT_EQ(count(Operation::GetStreamChunkBinary), cases[i].get_binary ? 2u : 0u);
    EXPECT_EQ(count(Operation::GetStreamChunk), cases[i].get_binary ? 0u : 2u);
    const std::string saved = downloads("bob") + "/archive.bin";
    EXPECT_EQ(readWholeFile(saved), big);
    fs::remove(saved);
  }
}

TEST_F(RelayRoundTrip, TheRelayRefusesWhatItMust) {
  ASSERT_TRUE(as("alice", runInit, {"alice"}));
  // The name is the relay's to give: a second account cannot have it.
  auto taken = as("mallory", runInit, {"Alice"});
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().text().find("Alice"), std::string::npos) << taken.error().text();

  // Nobody by that name: refused before anything is sealed.
  auto nobody = as("alice", runSend, {"carol", "-m", "hi"});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "Vrel name \"carol\" was not found");

  std::string out;
  ASSERT_TRUE(as("alice", runGet, {}, &out));
  EXPECT_EQ(out, "No waiting transfers.\n");
}

}  // namespace
}  // namespace vrel
