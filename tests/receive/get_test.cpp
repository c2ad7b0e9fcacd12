// Retrieval of envelope transfers against a scripted relay that hands out
// crafted envelopes: each hostile input gives its message, the transfer is
// deleted only after full success, and nothing is ever written outside the
// download directory.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "crypto/identity_keys.h"
#include "crypto/key_wrap.h"
#include "crypto/payload_cipher.h"
#include "identity/known_keys.h"
#include "receive/get.h"
#include "receive/received_transfers.h"
#include "base/clock.h"
#include "transfer/envelope.h"
#include "transfer/manifest_signature.h"
#include "transfer/sealing.h"
#include "storage/config.h"
#include "support/scripted_transport.h"
#include "support/test_support.h"
#include "support/vrel_home.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;
using vrel::testing::readWholeFile;
using vrel::testing::TempDir;
using vrel::testing::writeWholeFile;

// Serves what the test sets: the envelope (again after it was deleted, as a
// relay replaying it would), the sender's identity and the outcome of the
// deletion. What the client asked is read back from the
// requests it made.
struct EnvelopeRelay {
  Result<TransferEnvelope> envelope = failf("no envelope");
  Result<PublicIdentity> sender = failf("no sender");
  Status delete_result;
  testing::ScriptedTransport transport;

  EnvelopeRelay() {
    using testing::replyWith;
    using wire::Operation;
    transport.on(Operation::GetTransfer, [this](const auto&) { return replyWith(envelope); });
    transport.on(Operation::FindVrelName, [this](const auto&) { return replyWith(sender); });
    transport.on(Operation::DeleteTransfer,
                 [this](const auto&) { return replyWith(delete_result); });
  }

  std::vector<GetTransferRequest> gets() const {
    return transport.requestsOf<GetTransferRequest>(wire::Operation::GetTransfer);
  }
  std::vector<std::string> finds() const {
    std::vector<std::string> out;
    for (const auto& r : transport.requests()) {
      if (r.op == wire::Operation::FindVrelName) out.push_back(r.name);
    }
    return out;
  }
  std::vector<DeleteTransferRequest> deletes() const {
    return transport.requestsOf<DeleteTransferRequest>(wire::Operation::DeleteTransfer);
  }
};

// Every regular file and directory below root, relative to it.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

class GetTest : public testing::VrelHomeTest {
 protected:
  void SetUp() override {
    VrelHomeTest::SetUp();
    // Deep enough that a climbing name would land somewhere visible.
    download_dir_ = dir_.path() + "/a/b/downloads";
    Config config = defaultConfig(local().home());
    config.DownloadDir = download_dir_;
    ASSERT_TRUE(saveConfig(local(), config));

    auto s = generateIdentityKeyPair();
    auto r = generateIdentityKeyPair();
    ASSERT_TRUE(s && r);
    sender_keys_ = *s;
    me_.Name = "bob";
    me_.PublicKey = r->public_key;
    me_.PrivateKey = r->private_key;
    me_.KeyID = r->key_id;
    me_.Active = true;
    account_.AccountCredential = "cred-123";
    PublicIdentity alice;
    alice.VrelName = "alice";
    alice.PublicKey = sender_keys_.public_key;
    alice.KeyID = sender_keys_.key_id;
    alice.Active = true;
    relay_.sender = alice;
    before_ = tree(dir_.path());
  }

  // A well-formed envelope from alice to bob, as the send command makes it.
  TransferEnvelope makeEnvelope(const std::string& message,
                                const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> paths;
    TempDir src;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string sub = src.path() + "/" + std::to_string(i);
      fs::create_directory(sub);
      paths.push_back(sub + "/" + files[i].first);
      writeWholeFile(paths.back(), files[i].second);
    }
    auto built =
        buildTransfer(TransferParties{"alice", sender_keys_.key_id, sender_keys_.private_key, "bob",
                                      me_.KeyID, me_.PublicKey},
                      message, paths, std::chrono::hours(24));
    EXPECT_TRUE(built) << built.error().text();
    key_ = built->transfer_key;
    TransferEnvelope env = built->envelope;
    aad_ = transferAAD(env.Version, env.TransferID, env.Sender, env.Recipient);
    return env;
  }

  // Signs the manifest as it now stands, as a sender holding the key does.
  void sign(TransferEnvelope& env) {
    auto signature = signManifest(envelopeManifest(env), key_);
    ASSERT_TRUE(signature) << signature.error().text();
    env.Signature = *signature;
  }

  // Runs getOneTransfer with its report and its warnings captured.
  Status get(const std::string& id, std::string* output = nullptr, std::string* errors = nullptr) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    CommandContext ctx(testing::userDirsOfProcess(), out, err);
    auto st = getOneTransfer(ctx, relay(), id, account_, me_);
    if (output != nullptr) *output = drain(out);
    if (errors != nullptr) *errors = drain(err);
    std::fclose(out);
    std::fclose(err);
    return st;
  }

  static std::string drain(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
  }

  // The relay as a command binds it: with the account's credential.
  Relay relay() { return {relay_.transport, account_.AccountCredential}; }

  // Whatever happened, only the download directory may have gained entries.
  void expectNothingOutsideDownloads() {
    for (const auto& entry : tree(dir_.path())) {
      if (before_.count(entry)) continue;
      // Pinning the sender's key writes the pin record and its lock.
      bool pin_record = entry == "vrel-home/.local-key" || entry == "vrel-home/.lock" ||
                        entry == "vrel-home/known-keys.dat" || entry == "vrel-home/received.dat";
      EXPECT_TRUE(entry == "a" || entry == "a/b" || entry.starts_with("a/b/downloads") ||
                  pin_record)
          << "unexpected entry " << entry;
    }
  }

  std::vector<std::string> downloads() {
    std::vector<std::string> names;
    if (!fs::exists(download_dir_)) return names;
    for (const auto& e : fs::directory_iterator(download_dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Open to the mutation table below.
 public:
  std::string download_dir_;
  std::set<std::string> before_;
  IdentityKeyPair sender_keys_;
  Identity me_;
  Account account_;
  EnvelopeRelay relay_;
  Bytes key_;
  std::string aad_;
};

TEST_F(GetTest, MessageOnlyPrintsAndDeletesWithoutTouchingDownloads) {
  relay_.envelope = makeEnvelope("hello\nthere", {});
  const std::string id = relay_.envelope->TransferID;
  std::string out;
  auto st = get(id, &out);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(out, "Receiving transfer " + id +
                     "\nFrom: alice\n\nMessage:\nhello\nthere\n\n"
                     "Transfer complete.\n");
  ASSERT_EQ(relay_.gets().size(), 1u);
  EXPECT_EQ(relay_.transport.requests()[0].credential(), "cred-123");
  EXPECT_EQ(relay_.gets()[0].VrelName, "bob");
  EXPECT_EQ(relay_.gets()[0].TransferID, id);
  EXPECT_EQ(relay_.finds(), std::vector<std::string>{"alice"});
  ASSERT_EQ(relay_.deletes().size(), 1u);
  EXPECT_EQ(relay_.deletes()[0].TransferID, id);
  EXPECT_EQ(relay_.deletes()[0].VrelName, "bob");
  EXPECT_FALSE(fs::exists(dir_.path() + "/a")) << "no files, no download directory";
}

TEST_F(GetTest, FilesAreSavedUnderFreeNamesWithPrivateMode) {
  relay_.envelope = makeEnvelope(
      "see attached", {{"report.pdf", "first"}, {"report.pdf", "second"}, {"empty.txt", ""}});
  writeWholeFile(dir_.path() + "/seed", "");  // nothing special, just another entry
  fs::create_directories(download_dir_);
  writeWholeFile(download_dir_ + "/report.pdf", "already here");
  std::string out;
  auto st = get("requested-id", &out);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(downloads(),
            (std::vector<std::string>{"empty.txt", "report-1.pdf", "report-2.pdf", "report.pdf"}));
  EXPECT_EQ(readWholeFile(download_dir_ + "/report.pdf"), "already here");
  EXPECT_EQ(readWholeFile(download_dir_ + "/report-1.pdf"), "first");
  EXPECT_EQ(readWholeFile(download_dir_ + "/report-2.pdf"), "second");
  EXPECT_EQ(readWholeFile(download_dir_ + "/empty.txt"), "");
  struct stat sb {};
  ASSERT_EQ(::stat((download_dir_ + "/report-1.pdf").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_NE(out.find("\nFiles:\n  " + download_dir_ + "/report-1.pdf\n  " + download_dir_ +
                     "/report-2.pdf\n  " + download_dir_ + "/empty.txt\n\nTransfer complete.\n"),
            std::string::npos)
      << out;
  // The relay is told to delete the envelope's own ID, not the one asked for.
  ASSERT_EQ(relay_.deletes().size(), 1u);
  EXPECT_EQ(relay_.deletes()[0].TransferID, relay_.envelope->TransferID);
}

TEST_F(GetTest, EmptyIDMakesNoRelayCall) {
  auto st = get("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "transfer ID is required");
  EXPECT_TRUE(relay_.gets().empty());
}

TEST_F(GetTest, RelayRefusalsAreTranslated) {
  relay_.envelope = fail(Error::fromServer({"transfer_not_found", "gone", 404}));
  EXPECT_EQ(get("x").error().text(), "transfer was not found or has expired");
  relay_.envelope = fail(Error::fromServer({"teapot", "short and stout", 418}));
  EXPECT_EQ(get("x").error().text(), "short and stout");
  relay_.envelope = makeEnvelope("hi", {});
  relay_.sender = fail(Error::fromServer({"vrel_name_not_found", "no such name", 404}));
  EXPECT_EQ(get("x").error().text(), "find sender identity \"alice\": no such name");
  EXPECT_TRUE(relay_.deletes().empty());
}

// What the relay (or, with by_sender, a sender holding the transfer key, who
// signs what it changed) does to a well-formed envelope.
struct HostileCase {
  const char* label;
  std::function<void(TransferEnvelope&, GetTest&)> mutate;
  std::string error;  // exact text ("{id}" for the transfer ID), or a prefix ending in ": "
  bool with_files = true;
  bool by_sender = false;
};

constexpr char kManifestMismatch[] = "transfer {id}: its manifest does not match its signature";

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

class GetHostileTest : public GetTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(GetHostileTest, RefusedAndKeptOnTheRelay) {
  const HostileCase& c = GetParam();
  TransferEnvelope env = c.with_files ? makeEnvelope("msg", {{"a.txt", "aaa"}, {"b.txt", "bbb"}})
                                      : makeEnvelope("msg", {});
  c.mutate(env, *this);
  if (c.by_sender) sign(env);
  relay_.envelope = env;
  std::string out;
  auto st = get(env.TransferID, &out);
  ASSERT_FALSE(st) << c.label;
  if (c.error.ends_with(": ")) {
    EXPECT_TRUE(st.error().text().starts_with(c.error)) << c.label << ": " << st.error().text();
  } else {
    std::string want = c.error;
    if (auto at = want.find("{id}"); at != std::string::npos) want.replace(at, 4, env.TransferID);
    EXPECT_EQ(st.error().text(), want) << c.label;
  }
  EXPECT_TRUE(relay_.deletes().empty()) << c.label;
  expectNothingOutsideDownloads();
  if (c.error == kManifestMismatch) {
    // Refused before the message is printed or anything is written.
    EXPECT_EQ(out, "") << c.label;
    EXPECT_FALSE(fs::exists(download_dir_)) << c.label;
  }
}

void setFileName(TransferEnvelope& e, const std::string& name) { e.Files[1].FileName = name; }

INSTANTIATE_TEST_SUITE_P(Table, GetHostileTest,
                         ::testing::Values(HostileCase{"missing version",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Version.clear();
                                                       },
                                                       "transfer version is missing"},
                                           HostileCase{"unknown type",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Type = "Mixed";
                                                       },
                                                       "unsupported transfer type \"Mixed\""},
                                           HostileCase{"no wrapped key",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.WrappedTransferKey.reset();
                                                       },
                                                       "transfer contains no wrapped transfer key"},
                                           HostileCase{"sender key mismatch",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.SenderKeyID = "AAAAAAAAAAAAAAAA";
                                                       },
                                                       "sender key mismatch for \"alice\""},
                                           HostileCase{"recipient key mismatch",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.RecipientKeyID = "AAAAAAAAAAAAAAAA";
                                                       },
                                                       "transfer was encrypted for a different "
                                                       "recipient key"},
                                           HostileCase{"relay's sender key differs",
                                                       [](TransferEnvelope&, GetTest& t) {
                                                         t.relay_.sender->KeyID = "other";
                                                       },
                                                       "the relay's key for \"alice\" does not "
                                                       "match key ID other"},
                                           HostileCase{"key IDs absent and sender key replaced",
                                                       [](TransferEnvelope& e, GetTest& t) {
                                                         e.SenderKeyID.clear();
                                                         e.RecipientKeyID.clear();
                                                         // A consistent key and ID, so only the
                                                         // unwrap can tell.
                                                         auto other = *generateIdentityKeyPair();
                                                         t.relay_.sender->PublicKey =
                                                             other.public_key;
                                                         t.relay_.sender->KeyID = other.key_id;
                                                       },
                                                       "unwrap transfer key: "},
                                           HostileCase{"recipient altered",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Recipient = "carol";
                                                       },
                                                       "transfer belongs to a different "
                                                       "recipient"},
                                           HostileCase{"addressed to another recipient",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Recipient = "carol";
                                                       },
                                                       "transfer belongs to a different recipient",
                                                       true, true},
                                           HostileCase{"signed for another recipient key",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.RecipientKeyID = "AAAAAAAAAAAAAAAA";
                                                       },
                                                       "transfer was encrypted for a different "
                                                       "recipient key",
                                                       true, true},
                                           HostileCase{"transfer ID altered",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.TransferID[0] ^= 1;
                                                       },
                                                       "unwrap transfer key: "},
                                           HostileCase{"version altered",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Version = "2";
                                                       },
                                                       "unwrap transfer key: "},
                                           HostileCase{"wrapped key tampered",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.WrappedTransferKey->CipherText[3] ^= 1;
                                                       },
                                                       "unwrap transfer key: "},
                                           HostileCase{"message from another transfer",
                                                       [](TransferEnvelope& e, GetTest& t) {
                                                         std::string other =
                                                             transferAAD("1", std::string(32, '0'),
                                                                         "alice", "bob");
                                                         PayloadSealer sealer;
                                                         e.Message = ownedPayload(
                                                             sealer.seal(Bytes{'x'}, t.key_, other)
                                                                 .value());
                                                       },
                                                       "decrypt message: ", true, true},
                                           HostileCase{"message tampered",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Message->CipherText[0] ^= 1;
                                                       },
                                                       "decrypt message: "},
                                           HostileCase{"negative message size",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Message->OriginalSize = -1;
                                                       },
                                                       "decrypt message: invalid message size",
                                                       false, true},
                                           HostileCase{"negative file size",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Files[1].Payload.OriginalSize = -1;
                                                       },
                                                       "restore file \"b.txt\": transfer contains "
                                                       "a file with an invalid size",
                                                       true, true},
                                           HostileCase{"file tampered",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Files[1].Payload.CipherText.back() ^= 1;
                                                       },
                                                       "restore file \"b.txt\": "},
                                           HostileCase{"file name empty",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         setFileName(e, "");
                                                       },
                                                       "transfer contains a file with no name",
                                                       true, true},
                                           HostileCase{"file name only separators",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         setFileName(e, "/\\//");
                                                       },
                                                       "transfer contains an invalid file name",
                                                       true, true},
                                           HostileCase{"file name a dot",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         setFileName(e, ".");
                                                       },
                                                       "transfer contains an invalid file name",
                                                       true, true},
                                           HostileCase{"file name a bare drive",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         setFileName(e, "C:\\");
                                                       },
                                                       "transfer contains an invalid file name",
                                                       true, true},
                                           // What a relay without the key can change and the
                                           // ciphertexts do not bind.
                                           HostileCase{"file renamed",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         setFileName(e, "b.txt.desktop");
                                                       },
                                                       kManifestMismatch},
                                           HostileCase{"file dropped",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Files.pop_back();
                                                       },
                                                       kManifestMismatch},
                                           HostileCase{"files reordered",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         std::swap(e.Files[0], e.Files[1]);
                                                       },
                                                       kManifestMismatch},
                                           HostileCase{
                                               "message moved into a file",
                                               [](TransferEnvelope& e, GetTest&) {
                                                 e.Files.push_back({"msg.txt", *e.Message});
                                                 e.Message.reset();
                                                 e.Type = "file";
                                               },
                                               kManifestMismatch},
                                           HostileCase{"compression relabelled",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         std::string& c =
                                                             e.Files[0].Payload.Compression;
                                                         c = c == "gzip" ? "none" : "gzip";
                                                       },
                                                       kManifestMismatch},
                                           HostileCase{"stored size changed",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Files[0].Payload.StoredSize += 1;
                                                       },
                                                       kManifestMismatch},
                                           HostileCase{"message nonce changed",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Message->Nonce[0] ^= 1;
                                                       },
                                                       kManifestMismatch, false},
                                           HostileCase{"key IDs stripped",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.SenderKeyID.clear();
                                                         e.RecipientKeyID.clear();
                                                       },
                                                       kManifestMismatch},
                                           HostileCase{"signature truncated",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Signature.pop_back();
                                                       },
                                                       kManifestMismatch},
                                           HostileCase{"signature flipped",
                                                       [](TransferEnvelope& e, GetTest&) {
                                                         e.Signature[0] ^= 1;
                                                       },
                                                       kManifestMismatch}),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param.label))
                             name += std::isalnum(ch) ? ch : '_';
                           return name;
                         });

TEST_F(GetTest, FailedDeletionKeepsTheSavedFiles) {
  relay_.envelope = makeEnvelope("msg", {{"a.txt", "aaa"}, {"b.txt", "bbb"}});
  relay_.delete_result = failf("relay down");
  std::string out;
  auto st = get("x", &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "transfer retrieved but relay deletion failed: relay down");
  EXPECT_EQ(downloads(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(out.find("Transfer complete."), std::string::npos);
  EXPECT_EQ(relay_.deletes().size(), 1u);
}

TEST_F(GetTest, HostileNamesStayInsideTheDownloadDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Windows\\x.dll", "x.dll"},
      {"\\\\host\\share\\dir\\y.txt", "y.txt"},
      {"../../..", ".-1."},
      {"..", ".-2."},
      {"sub/dir/", "dir"},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    files.push_back({"f" + std::to_string(i), "content " + std::to_string(i)});
  }
  TransferEnvelope env = makeEnvelope("m", files);
  for (std::size_t i = 0; i < std::size(cases); ++i) env.Files[i].FileName = cases[i].first;
  sign(env);  // names a sender chose: the signature does not make them safe
  relay_.envelope = env;
  std::string out;
  auto st = get(env.TransferID, &out);
  ASSERT_TRUE(st) << st.error().text();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(readWholeFile(download_dir_ + "/" + cases[i].second), "content " + std::to_string(i))
        << cases[i].first;
  }
  expectNothingOutsideDownloads();
  EXPECT_FALSE(fs::exists(dir_.path() + "/etc"));
}

TEST_F(GetTest, PlantedLinkIsNeverFollowed) {
  const std::string target = dir_.path() + "/outside.txt";
  writeWholeFile(target, "precious");
  fs::create_directories(download_dir_);
  fs::create_symlink(target, download_dir_ + "/a.txt");
  fs::create_symlink(dir_.path() + "/nowhere", download_dir_ + "/b.txt");  // dangling
  relay_.envelope = makeEnvelope("msg", {{"a.txt", "aaa"}, {"b.txt", "bbb"}});
  auto st = get("x");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readWholeFile(target), "precious");
  EXPECT_FALSE(fs::exists(dir_.path() + "/nowhere"));
  EXPECT_EQ(readWholeFile(download_dir_ + "/a-1.txt"), "aaa");
  EXPECT_EQ(readWholeFile(download_dir_ + "/b-1.txt"), "bbb");
}

TEST_F(GetTest, UnprintableMessageKeepsTheTransfer) {
  relay_.envelope = makeEnvelope(std::string(100000, 'm'), {{"a.txt", "aaa"}});
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  CommandContext ctx(testing::userDirsOfProcess(), full);
  auto st = getOneTransfer(ctx, relay(), "x", account_, me_);
  std::fclose(full);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("print message: write standard output: "))
      << st.error().text();
  EXPECT_TRUE(relay_.deletes().empty());
  EXPECT_TRUE(downloads().empty()) << "files come after the message";
}

// On a terminal a sender's control and format characters are shown
// escaped; into a pipe or file the message goes exactly as sent.
TEST_F(GetTest, MessageControlCharactersAreEscapedOnlyOnATerminal) {
  const struct {
    std::string sent;
    std::string on_terminal;
  } cases[] = {
      {"esc \x1b bel \x07", "esc \\x1b bel \\a"},
      {"csi \x1b[31mred\x1b[0m", "csi \\x1b[31mred\\x1b[0m"},
      {"osc \x1b]0;title\x07", "osc \\x1b]0;title\\a"},
      {"rlo \xe2\x80\xaegpj.exe", "rlo \\u202egpj.exe"},
      {"c1 \xc2\x9b cr \r del \x7f", "c1 \\u009b cr \\r del \\x7f"},
      {"bad \xff byte", "bad \\xff byte"},
      {"kept: line\nfeed\ttab \\ \" \xc3\xa9", "kept: line\nfeed\ttab \\ \" \xc3\xa9"},
  };
  for (const auto& c : cases) {
    for (bool terminal : {true, false}) {
      SCOPED_TRACE(c.on_terminal + (terminal ? " (terminal)" : " (pipe)"));
      relay_.envelope = makeEnvelope(c.sent, {});
      std::FILE* out = std::tmpfile();
      CommandContext ctx(testing::userDirsOfProcess(), out, std::tmpfile());
      EXPECT_FALSE(ctx.outIsTerminal()) << "a file is no terminal";
      ctx.setOutIsTerminal(terminal);
      auto st = getOneTransfer(ctx, relay(), "x", account_, me_);
      std::fclose(ctx.err());
      const std::string printed = drain(out);
      std::fclose(out);
      ASSERT_TRUE(st) << st.error().text();
      const std::string want =
          "\nMessage:\n" + (terminal ? c.on_terminal : c.sent) + "\n\nTransfer complete.\n";
      EXPECT_TRUE(printed.ends_with(want)) << printed;
    }
  }
}

// The message counts toward an envelope's total: a claim past it is
// refused by its size alone, before anything is inflated or printed.
TEST_F(GetTest, MessageCountsTowardTheEnvelopeTotal) {
  const std::int64_t kMiB = std::int64_t{1} << 20;
  const struct {
    std::int64_t message;
    std::int64_t file;  // 0: no file
  } cases[] = {{150 * kMiB, 0}, {101 * kMiB, 0}, {60 * kMiB, 50 * kMiB}, {1, 100 * kMiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TransferEnvelope env = c.file > 0 ? makeEnvelope("m", {{"a.bin", "a"}}) : makeEnvelope("m", {});
    env.Message->OriginalSize = c.message;
    if (c.file > 0) env.Files[0].Payload.OriginalSize = c.file;
    sign(env);  // the sender's own claim
    relay_.envelope = env;
    std::string out;
    auto st = get(env.TransferID, &out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "transfer " + env.TransferID + " is larger than a transfer with a message may be");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(relay_.deletes().empty());
  }
}

TEST_F(GetTest, EmptyKeyIDsAreAcceptedOnTheUnwrapAlone) {
  TransferEnvelope env = makeEnvelope("trust the key", {});
  env.SenderKeyID.clear();
  env.RecipientKeyID.clear();
  sign(env);
  relay_.envelope = env;
  auto st = get(env.TransferID);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(relay_.deletes().size(), 1u);
}

// A sender that does not sign, or a relay that removed the signature: the
// transfer is still received, with one warning on the error stream, as
// long as the sender was never seen signing.
TEST_F(GetTest, UnsignedManifestIsReceivedWithAWarning) {
  for (bool stripped : {false, true}) {
    SCOPED_TRACE(stripped ? "stripped" : "signed");
    (void)forgetKnownKey(local(), "alice");
    fs::remove_all(download_dir_);
    const std::size_t deleted = relay_.deletes().size();
    TransferEnvelope env = makeEnvelope("hi", {{"a.txt", "aaa"}});
    if (stripped) env.Signature.clear();
    relay_.envelope = env;
    std::string out, err;
    auto st = get(env.TransferID, &out, &err);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(err, stripped ? "warning: transfer " + env.TransferID +
                                  " has no signed manifest; its file names and file list are not "
                                  "authenticated\n"
                            : "");
    EXPECT_TRUE(out.ends_with("Transfer complete.\n")) << out;
    EXPECT_EQ(readWholeFile(download_dir_ + "/a.txt"), "aaa");
    EXPECT_EQ(relay_.deletes().size(), deleted + 1);
  }
}

// Once a transfer from alice arrived signed, one without a signature can
// only be a relay that removed it: refused before anything is printed or
// written, and left on the relay. Forgetting alice's pin starts over.
TEST_F(GetTest, UnsignedTransferFromASenderThatSignsIsRefused) {
  relay_.envelope = makeEnvelope("signed", {});
  ASSERT_TRUE(get(relay_.envelope->TransferID));
  auto pin = findKnownKey(local(), "alice");
  ASSERT_TRUE(pin && *pin);
  EXPECT_TRUE((*pin)->Signs);

  TransferEnvelope env = makeEnvelope("hi", {{"a.txt", "aaa"}});
  env.Signature.clear();
  relay_.envelope = env;
  const std::size_t deleted = relay_.deletes().size();
  std::string out, err;
  auto st = get(env.TransferID, &out, &err);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "transfer " + env.TransferID +
                                   " from \"alice\" has no signed manifest, but \"alice\" signs "
                                   "its transfers");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "") << "a refusal, not a warning";
  EXPECT_TRUE(downloads().empty());
  EXPECT_EQ(relay_.deletes().size(), deleted);
  expectNothingOutsideDownloads();

  ASSERT_TRUE(forgetKnownKey(local(), "alice"));
  st = get(env.TransferID, &out, &err);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(err.starts_with("warning: transfer " + env.TransferID)) << err;
  EXPECT_EQ(downloads(), std::vector<std::string>{"a.txt"});
}

// Under trust = verified a sender whose safety number was not compared is
// refused before its key is used; the transfer stays on the relay.
TEST_F(GetTest, TrustVerifiedRefusesAnUnverifiedSender) {
  Config config = defaultConfig(local().home());
  config.DownloadDir = download_dir_;
  config.Trust = kTrustVerified;
  ASSERT_TRUE(saveConfig(local(), config));
  relay_.envelope = makeEnvelope("hi", {{"a.txt", "aaa"}});
  std::string out;
  auto st = get(relay_.envelope->TransferID, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "\"alice\" is not verified, and trust = verified receives only from verified names\n"
            "compare the safety number ('vrel keys show \"alice\"') with \"alice\", then run "
            "'vrel keys verify \"alice\" <digits>'");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(downloads().empty());
  EXPECT_TRUE(relay_.deletes().empty());

  ASSERT_TRUE(markKeyVerified(local(), "alice", sender_keys_.public_key));
  st = get(relay_.envelope->TransferID, &out);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(downloads(), std::vector<std::string>{"a.txt"});
}

// A sender name the relay reports with control sequences in it is refused
// before it is pinned or printed.
TEST_F(GetTest, HostileSenderNameIsNeitherPinnedNorShown) {
  for (const std::string name : {"ali\x1b[2Jce", "alice\x1b]0;x\x07", "ali\nce"}) {
    SCOPED_TRACE(name);
    TransferEnvelope env = makeEnvelope("hi", {});
    env.Sender = name;
    relay_.envelope = env;
    PublicIdentity answer = *relay_.sender;
    answer.VrelName = name;
    relay_.sender = answer;
    std::string out, err;
    auto st = get(env.TransferID, &out, &err);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("refusing the Vrel name " + quote(name) +
                                              " from the relay: invalid character "))
        << st.error().text();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    auto pins = loadKnownKeys(local());
    ASSERT_TRUE(pins);
    EXPECT_TRUE(pins->empty());
  }
}

// The file is written aside under a temporary name first: that name must fit
// wherever the final one does, up to the 255 bytes a name may have.
TEST_F(GetTest, LongestFileNamesAreReceived) {
  const std::vector<std::string> names = {std::string(242, 'a'), std::string(254, 'b') + ".",
                                          std::string(255, 'c')};
  relay_.envelope = makeEnvelope("long names", {{names[0], "0"}, {names[1], "1"}, {names[2], "2"}});
  auto st = get(relay_.envelope->TransferID);
  ASSERT_TRUE(st) << st.error().text();
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(downloads(), sorted) << "no temporary file is left behind";
  EXPECT_EQ(readWholeFile(download_dir_ + "/" + names[2]), "2");
}

// Each name received a second time gets a numbered name that still fits.
TEST_F(GetTest, LongFileNamesReceivedTwiceGetNumberedNamesThatFit) {
  const std::string name = std::string(251, 'n') + ".txt";  // 255 bytes, the most
  relay_.envelope = makeEnvelope("twice", {{name, "same"}});
  ASSERT_TRUE(get(relay_.envelope->TransferID));
  relay_.envelope = makeEnvelope("twice", {{name, "same"}});
  auto st = get(relay_.envelope->TransferID);
  ASSERT_TRUE(st) << st.error().text();
  const std::string numbered = std::string(249, 'n') + "-1.txt";
  EXPECT_EQ(downloads(), (std::vector<std::string>{numbered, name}));
  EXPECT_EQ(readWholeFile(download_dir_ + "/" + numbered), "same");
}

// Every file is restored before the first is placed: a transfer whose last
// file cannot be restored places none, however often it is retried.
TEST_F(GetTest, EnvelopeFailingOnItsLastFilePlacesNoFile) {
  TransferEnvelope env = makeEnvelope("m", {{"a.txt", "aaa"}, {"b.txt", "bbb"}, {"c.txt", "ccc"}});
  env.Files[2].Payload.CipherText[0] ^= 1;
  relay_.envelope = env;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    std::string out;
    auto st = get(env.TransferID, &out);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("restore file \"c.txt\": ")) << st.error().text();
    EXPECT_EQ(downloads(), std::vector<std::string>{}) << "no file, no temporary file";
    EXPECT_TRUE(relay_.deletes().empty());
  }
  relay_.envelope = makeEnvelope("m", {{"a.txt", "aaa"}, {"b.txt", "bbb"}});
  ASSERT_TRUE(get(relay_.envelope->TransferID));
  EXPECT_EQ(downloads(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(SaveTransferFile, RepeatedNamesCountUp) {
  TempDir dir;
  auto key = generateSymmetricKey().value();
  const std::string aad = "1|id|alice|bob";
  TransferFile f;
  f.FileName = "report.pdf";
  {
    PayloadSealer sealer;
    f.Payload = ownedPayload(sealer.seal(Bytes{'p', 'd', 'f'}, key, aad).value());
  }
  // One opener for all three, as for the files of one envelope; each
  // opening uses its copy's ciphertext up.
  PayloadOpener opener;
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    TransferFile copy = f;
    paths.push_back(saveTransferFile(opener, key, aad, dir.path(), copy).value());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{dir.file("report.pdf"), dir.file("report-1.pdf"),
                                             dir.file("report-2.pdf")}));
  // The wrong associated data names the file in its error.
  auto bad = saveTransferFile(opener, key, "1|id|alice|eve", dir.path(), f);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("restore file \"report.pdf\": "));
}

// A relay that serves an envelope again after it was deleted (or under
// another ID): nothing is printed or saved again, and the relay is told to
// delete it again, which also finishes a deletion that failed before.
TEST_F(GetTest, ReplayedEnvelopeIsNeitherShownNorSavedAgain) {
  relay_.envelope = makeEnvelope("once", {{"a.txt", "aaa"}});
  const std::string id = relay_.envelope->TransferID;
  relay_.delete_result = failf("relay down");
  ASSERT_FALSE(get(id));
  relay_.delete_result = {};
  auto seen = findReceivedTransfer(local(), id);
  ASSERT_TRUE(seen && *seen) << "recorded before the relay was told";
  const std::string note = "transfer " + id + " was already received on " +
                           formatLocalMinute(*parseRFC3339((*seen)->At)) +
                           "; removed it from the relay\n";
  for (const std::string& asked : std::vector<std::string>{id, "another-id"}) {
    SCOPED_TRACE(asked);
    const std::size_t gets = relay_.gets().size();
    const std::size_t deletes = relay_.deletes().size();
    std::string out, err;
    auto st = get(asked, &out, &err);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, note);
    EXPECT_EQ(downloads(), std::vector<std::string>{"a.txt"});
    // Known by the ID asked for: not even fetched; served under another
    // one: found out by the ID it was sealed under.
    EXPECT_EQ(relay_.gets().size(), gets + (asked == id ? 0 : 1));
    ASSERT_EQ(relay_.deletes().size(), deletes + 1);
    EXPECT_EQ(relay_.deletes().back().TransferID, id);
    EXPECT_EQ(relay_.deletes().back().VrelName, "bob");
  }
}

}  // namespace
}  // namespace vrel
