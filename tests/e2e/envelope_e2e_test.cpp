// send, list and get between two profiles on a real relay.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/test_support.h"

namespace vrel::testing {
namespace {

namespace fs = std::filesystem;

// -1 equals no permission value, so a missing file fails the comparison instead of passing by
// chance. The mask drops the file type and leaves the nine permission bits.
int fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// The relay's RFC 3339 UTC time as the list shows it (tests run with TZ=UTC).
std::string localMinute(const std::string& rfc3339) {
  // Characters 0 to 9 are the date and 11 to 15 the hours and minutes, so a time part of
  // T08:05:59Z becomes 08:05: seconds are cut off, not rounded. substr throws if the text has
  // fewer than 11 characters.
  return rfc3339.substr(0, 10) + " " + rfc3339.substr(11, 5);
}

// Builds a line of the list exactly as printed. Each column but the last is padded and followed by
// one space, so the columns start at 0, 41, 58, 69, 78 and 91.
std::string row(const std::string& id, const std::string& from, const std::string& type,
                const std::string& files, const std::string& size, const std::string& expires) {
  return padRight(id, 40) + " " + padRight(from, 16) + " " + padRight(type, 10) + " " +
         padRight(files, 8) + " " + padRight(size, 12) + " " + expires + "\n";
}

struct Sent {
  std::string id;
  std::string expires;
};

// Each test gets its own relay and two new accounts, so lists and counts start from nothing. One
// name is registered as "Alice" with a capital, while tests also write it in other cases, which
// shows that lookup ignores case and output uses the stored spelling.
class EnvelopeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = alice_.vrel({"init", "Alice"});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    auto b = bob_.vrel({"init", "bob"});
    ASSERT_EQ(b.exit_code, 0) << b.err;
  }

  // Runs a send that must succeed and returns what its receipt reports.
  Sent send(const std::vector<std::string>& args) {
    std::vector<std::string> all{"send"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = alice_.vrel(all);
    // EXPECT rather than ASSERT, because the function returns a value. A failed send therefore
    // hands back an empty ID and the calling test goes on.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    static const std::regex id_line("Transfer ID: +(\\S+)\n");
    static const std::regex expires_line("Expires: +(\\S+)\n");
    Sent s;
    // The ID is copied out at once, because the second search reuses `m`.
    if (std::regex_search(r.out, m, id_line)) s.id = m[1];
    if (std::regex_search(r.out, m, expires_line)) s.expires = m[1];
    EXPECT_FALSE(s.id.empty()) << r.out;
    return s;
  }

  // Creates missing parent directories, so two sources can share a file name, such as
  // one/report.pdf and two/report.pdf.
  std::string src(const std::string& rel, const std::string& content) {
    std::string path = files_.path() + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    writeWholeFile(path, content);
    return path;
  }

  std::string downloaded(const std::string& name) {
    return readWholeFile(bob_.downloads() + "/" + name);
  }

  // Must stay before the profiles: members are initialised in this order and both profiles ask for
  // the relay's URL. They are destroyed in reverse, so the relay outlives its clients.
  RelayProcess relay_;
  Profile alice_{relay_.url()};
  Profile bob_{relay_.url()};
  TempDir files_;
};

TEST_F(EnvelopeE2E, MessageOnly) {
  // The spaces around the name and the message must not reach the receipt or the recipient, as the
  // exact texts below show.
  auto r = alice_.vrel({"send", " bob ", "-m", "  hello bob  ", "-s", "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole receipt has to match, so a "Files:" line would fail a transfer that has no files.
  // The stored, used and remaining sizes are checked by form only. The 15 days are the default, as
  // no -ttl is given.
  const std::regex receipt(
      "Transfer accepted\\.\n\n"
      "Transfer ID: ([0-9a-f]{32})\n"
      "From:        Alice\n"  // the stored spelling, not the -s text
      "To:          bob\n"
      "Message:     yes\n"
      "Stored:      [0-9.]+ [KMGT]?B\n"
      "Used:        [0-9.]+ [KMGT]?B of 1\\.00 GB annual transfer\n"
      "Remaining:   [0-9.]+ [KMGT]?B\n"
      "TTL:         15 day\\(s\\)\n"
      "Expires:     \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, receipt)) << r.out;
  // Copied before `r` is assigned again: the match results point into r.out, which the next
  // command replaces.
  const std::string id = m[1];

  r = bob_.vrel({"get", "  " + id + " "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Receiving transfer " + id +
                       "\nFrom: Alice\n\nMessage:\nhello bob\n\n"
                       "Transfer complete.\n");
  EXPECT_FALSE(fs::exists(bob_.downloads())) << "a message alone creates no download directory";

  // A successful get removes the transfer from the relay, so the list is empty and the same ID is
  // now unknown.
  r = bob_.vrel({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No waiting transfers.\n");
  r = bob_.vrel({"get", id});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "transfer was not found or has expired\n");
}

TEST_F(EnvelopeE2E, MessageWithFilesAndRepeatedNames) {
  // Two sources with the same base name and different content, so a download that overwrote the
  // first would be noticed.
  const std::string one = src("one/report.pdf", "first report");
  const std::string two = src("two/report.pdf", "second report");
  const std::string empty = src("empty.txt", "");
  // Mixes -f and -file to show that both feed one list, in the order given.
  auto r = alice_.vrel(
      {"send", "bob", "-m", "see attached", "-f", one, "-file", two, "-f", empty, "-ttl", "30"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Message:     yes\nFiles:       3\nStored:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TTL:         30 day(s)\n"), std::string::npos) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Transfer ID: (\\S+)\n")));
  const std::string id = m[1];

  r = bob_.vrel({"get", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "") << "the signed manifest matches";
  const std::string dl = bob_.downloads();
  // Files are listed in the order sent. The repeated name gets its number before the extension,
  // report-1.pdf, and keeps its own content.
  EXPECT_EQ(r.out, "Receiving transfer " + id +
                       "\nFrom: Alice\n\nMessage:\nsee attached\n\n"
                       "Files:\n  " +
                       dl + "/report.pdf\n  " + dl + "/report-1.pdf\n  " + dl +
                       "/empty.txt\n\nTransfer complete.\n");
  EXPECT_EQ(downloaded("report.pdf"), "first report");
  EXPECT_EQ(downloaded("report-1.pdf"), "second report");
  EXPECT_EQ(downloaded("empty.txt"), "");
  // Decrypted files and their directory are open to their owner only.
  EXPECT_EQ(fileMode(dl + "/report.pdf"), 0600);
  EXPECT_EQ(fileMode(dl), 0700);

  // A later transfer of the same name takes the next free number.
  Sent again = send({"bob", "-m", "v3", "-f", one});
  r = bob_.vrel({"get", again.id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  " + dl + "/report-2.pdf\n"), std::string::npos) << r.out;
  EXPECT_EQ(downloaded("report-2.pdf"), "first report");
  EXPECT_EQ(downloaded("report.pdf"), "first report");
}

// Both groups in the list, then retrieve-all with failures: the failing
// transfers are reported, counted and left on the relay, and the command
// fails; once all arrive it succeeds.
TEST_F(EnvelopeE2E, ListBothGroupsAndGetAllWithFailures) {
  // One transfer of each kind: message alone, message with a file, and file alone. Only the last
  // goes by the streaming route, which shows in its "stream_" ID.
  Sent message = send({"bob", "-m", "just words"});
  Sent mixed = send({"bob", "-m", "with a file", "-f", src("data.bin", std::string(3000, 'd'))});
  Sent stream = send({"bob", "-f", src("streamed.txt", "streamed content")});
  EXPECT_TRUE(stream.id.starts_with("stream_")) << stream.id;

  auto r = bob_.vrel({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Splits the output but keeps each newline, so a line can be compared directly with row(). Seven
  // are expected: title, blank line, headings, rule and three transfers.
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    lines.push_back(r.out.substr(start, nl - start + 1));
  }
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], "Waiting transfers for bob\n");
  EXPECT_EQ(lines[1], "\n");
  EXPECT_EQ(lines[2], row("ID", "From", "Type", "Files", "Size", "Expires"));
  EXPECT_EQ(lines[3], row(std::string(40, '-'), std::string(16, '-'), std::string(10, '-'),
                          std::string(8, '-'), std::string(12, '-'), std::string(20, '-')));
  // The size column is the relay's figure; everything else is known here.
  auto sizeOf = [](const std::string& line) {
    // The terms are the widths of the four columns before the size, each with its space: 41 + 17 +
    // 11 + 9 = 78. The text is trimmed because row() pads it again, and is made a std::string
    // while the piece cut from the line still exists.
    return std::string(trimSpace(line.substr(41 + 17 + 11 + 9, 12)));
  };
  EXPECT_EQ(lines[4], row(message.id, "Alice", "message", "0", sizeOf(lines[4]),
                          localMinute(message.expires)));
  EXPECT_EQ(lines[5],
            row(mixed.id, "Alice", "mixed", "1", sizeOf(lines[5]), localMinute(mixed.expires)));
  EXPECT_EQ(lines[6],
            row(stream.id, "Alice", "file", "1", sizeOf(lines[6]), localMinute(stream.expires)));

  // A regular file where the download directory belongs breaks every
  // transfer with files, but not the message.
  writeWholeFile(bob_.downloads(), "in the way");
  // Exit status 1 after the full report; the count is repeated on
  // standard error.
  r = bob_.vrel({"get"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "2 of 3 waiting transfer(s) could not be retrieved\n");
  // The mixed transfer prints its message before the download directory fails, so its heading and
  // text come ahead of the error. System error texts are matched loosely, but the order of the
  // three transfers and the final count are fixed.
  const std::regex want("Receiving transfer " + message.id +
                        "\nFrom: Alice\n\nMessage:\njust words\n\n"
                        "Transfer complete\\.\n"
                        "Receiving transfer " +
                        mixed.id +
                        "\nFrom: Alice\n\nMessage:\nwith a file\n"
                        "Could not retrieve " +
                        mixed.id +
                        ": create download directory: [^\n]+\n"
                        "([^\n]*\n)*"  // whatever the streaming download prints before failing
                        "ERROR retrieving " +
                        stream.id +
                        ": [^\n]+\n"
                        "\nRetrieved 1 of 3 waiting transfer\\(s\\)\\.\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;

  r = bob_.vrel({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the transfer that arrived has left the relay; the two failed ones can be fetched again.
  EXPECT_EQ(r.out.find(message.id), std::string::npos);
  EXPECT_NE(r.out.find(mixed.id), std::string::npos);
  EXPECT_NE(r.out.find(stream.id), std::string::npos);

  // Once the way is clear the rest arrives; the mixed one prints its message again.
  fs::remove(bob_.downloads());
  r = bob_.vrel({"get"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Message:\nwith a file\n"), std::string::npos) << r.out;
  // The total counts what is waiting at this run, so it is 2 and not the 3 of the first attempt.
  EXPECT_TRUE(r.out.ends_with("\nRetrieved 2 of 2 waiting transfer(s).\n")) << r.out;
  EXPECT_EQ(downloaded("data.bin"), std::string(3000, 'd'));
  EXPECT_EQ(downloaded("streamed.txt"), "streamed content");

  r = bob_.vrel({"get"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No waiting transfers.\n");
}

// The printed message is the only copy: if it cannot be written, the
// transfer stays on the relay.
TEST_F(EnvelopeE2E, UnwritableOutputKeepsTheTransfer) {
  Sent sent = send({"bob", "-m", "the only copy"});
  // The program is started through a shell here and not by the profile, so it has to be given
  // Bob's environment to find his account.
  auto env = bob_.env();
  // After the script, sh takes the next arguments as $0 and $1, so the program path and the ID
  // need no quoting inside the script. exec replaces the shell, which makes the exit code the
  // program's own. /dev/full can be opened, but every write to it fails with "No space left on
  // device".
  auto r = runProgram("/bin/sh", {"-c", "exec \"$0\" get \"$1\" > /dev/full", VREL_BINARY, sent.id},
                      env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "print message: write standard output: No space left on device\n");

  // The failed print must not have counted as delivery: the transfer is still listed, and a second
  // get shows the message.
  r = bob_.vrel({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(sent.id), std::string::npos) << r.out;
  r = bob_.vrel({"get", sent.id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Message:\nthe only copy\n"), std::string::npos);
}

TEST_F(EnvelopeE2E, CommandLineErrors) {
  struct Case {
    const Profile* who;
    std::vector<std::string> args;
    std::string err;
  };
  // One byte over 10 MiB, 10485761 in all. Rounded to one decimal the size and the limit both read
  // 10.0 MB, which is why the expected error shows the same figure twice.
  const std::string big = src("big.bin", std::string(10 * 1024 * 1024 + 1, 'b'));
  const Case cases[] = {
      {&alice_, {"send", "carol", "-m", "hi"}, "Vrel name \"carol\" was not found\n"},
      {&alice_,
       {"send", "bob", "-m", "hi", "-s", "nobody"},
       "Vrel name \"nobody\" is not owned by this client\n"},
      {&alice_,
       {"send", "bob", "-m", "hi", "-f", big},
       "file \"" + big + "\" is 10.0 MB; your Free plan allows a maximum file size of 10.0 MB\n"},
      {&alice_,
       {"send", "bob", "-m", "hi", "-f", files_.path()},
       "\"" + files_.path() + "\" is a directory, not a file; a folder is sent without -m\n"},
      {&bob_, {"get", "a", "b"}, "usage: vrel get [transfer-id]\n"},
      {&bob_, {"get", "   "}, "transfer ID is required\n"},
      {&bob_,
       {"get", "0123456789abcdef0123456789abcdef"},
       "transfer was not found or has expired\n"},
      {&bob_, {"list", "extra"}, "usage: vrel list\n"},
  };
  // EXPECT lets the remaining rows run after a failure, and the printed arguments tell which row
  // it was. Errors go to standard error only, so standard output must stay empty.
  for (const auto& c : cases) {
    auto r = c.who->vrel(c.args);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }

  auto r = alice_.vrel({"send", "bob", "-x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The full usage text is compared, with the error line both before and after it. A flag added to
  // send or a changed description has to be entered here too, at the place where it is printed.
  EXPECT_EQ(r.err,
            "flag provided but not defined: -x\n"
            "Usage of send:\n"
            "  -f value\n    \tfile to send; may be repeated\n"
            "  -file value\n    \tfile to send; may be repeated\n"
            "  -m string\n    \tmessage to send\n"
            "  -message string\n    \tmessage to send\n"
            "  -retry-for duration\n    \thow long to keep retrying a failing relay, such as "
            "30s or 5m; 0 for no retries\n"
            "  -s string\n    \tVrel name to use as sender\n"
            "  -sender string\n    \tVrel name to use as sender\n"
            "  -ttl int\n    \ttime-to-live in days (default 15)\n"
            "  -name string\n    \tname of the file read from standard input with -f - (default "
            "\"stdin\")\n"
            "  -json\n    \twrite JSON lines on standard output\n"
            "flag provided but not defined: -x\n");

  r = bob_.vrel({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No waiting transfers.\n") << "no failed send left anything behind";
}

// The digits of `vrel keys show`: two rows of six groups of five.
std::string safetyDigits(const std::string& shown) {
  // A row is five groups that each end in a space and a sixth without one, 35 characters. The
  // blank lines before and after are part of the pattern, so digits elsewhere in the output do not
  // match.
  static const std::regex rows("\n\n  ((?:\\d{5} ){5}\\d{5})\n  ((?:\\d{5} ){5}\\d{5})\n\n");
  std::smatch m;
  // An empty result fails the caller's length check, which then prints the whole output.
  if (!std::regex_search(shown, m, rows)) return "";
  // Joining the rows with a space gives twelve evenly spaced groups: 35 + 1 + 35 = 71 characters,
  // the length the test expects.
  return m[1].str() + " " + m[2].str();
}

// Both people see the same safety number for their pair; under
// trust = verified nothing is sent to or received from a name until its
// number was compared, and a name's pin then shows verified and signing.
TEST_F(EnvelopeE2E, SafetyNumbersAgreeAndTrustVerifiedWaitsForThem) {
  ASSERT_EQ(alice_.vrel({"find", "bob"}).exit_code, 0);
  ASSERT_EQ(bob_.vrel({"find", "alice"}).exit_code, 0);
  auto a = alice_.vrel({"keys", "show", "bob"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  // Asked with another spelling and from the other side, the number must still be the same.
  auto b = bob_.vrel({"keys", "show", "ALICE"});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  const std::string digits = safetyDigits(a.out);
  ASSERT_EQ(digits.size(), 71u) << a.out;
  EXPECT_EQ(safetyDigits(b.out), digits) << b.out;
  EXPECT_TRUE(a.out.starts_with("Safety number of \"Alice\" and \"bob\"\n")) << a.out;

  auto r = alice_.vrel({"config", "set", "trust", "verified"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "trust = verified\n");
  // A refused send leaves standard output empty and tells the user which two commands to run.
  r = alice_.vrel({"send", "bob", "-m", "hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "\"bob\" is not verified, and trust = verified sends only to verified names\n"
            "compare the safety number ('vrel keys show \"bob\"') with \"bob\", then run 'vrel "
            "keys verify \"bob\" <digits>'\n");
  // The digits go in as one argument with spaces; Bob enters his as twelve separate ones further
  // down.
  r = alice_.vrel({"keys", "verify", "bob", digits});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Sent sent = send({"bob", "-m", "hi"});
  ASSERT_FALSE(sent.id.empty());

  // The setting belongs to a profile, so Alice's choice does not bind Bob. He sets it only after
  // the transfer is sent, so that one is already waiting when his own check applies.
  ASSERT_EQ(bob_.vrel({"config", "set", "trust", "verified"}).exit_code, 0);
  // The refusal comes before anything is printed or removed, so the same ID can be fetched once
  // Alice is verified.
  r = bob_.vrel({"get", sent.id});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "\"Alice\" is not verified, and trust = verified receives only from verified names\n"
            "compare the safety number ('vrel keys show \"Alice\"') with \"Alice\", then run "
            "'vrel keys verify \"Alice\" <digits>'\n");
  r = bob_.vrel({"list"});
  EXPECT_NE(r.out.find(sent.id), std::string::npos) << "left on the relay: " << r.out;

  // The twelve groups as twelve arguments, as read out and typed.
  std::vector<std::string> verify = {"keys", "verify", "alice"};
  // Each group takes six characters with its space, so i runs 0, 6, ... 66 and gives twelve groups
  // of five digits. The last group has no space after it, and 66 + 5 is exactly the length of 71.
  for (std::size_t i = 0; i < digits.size(); i += 6) verify.push_back(digits.substr(i, 5));
  r = bob_.vrel(verify);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = bob_.vrel({"get", sent.id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Both marks on Alice's line matter: verifying her number gave "verified", and "yes" is the
  // signing column. The key's text and the time vary from run to run, so they are matched by form.
  r = bob_.vrel({"keys"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out,
      std::regex(
          "\n\"alice\" +[A-Za-z0-9_-]{16} \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d +verified yes\n")))
      << r.out;
}

// Needs a profile of its own, because SetUp has already given Alice and Bob accounts. Having no
// account is not an error for list: the hint goes to standard output and the exit code is 0.
TEST_F(EnvelopeE2E, ListWithoutAccount) {
  Profile fresh(relay_.url());
  auto r = fresh.vrel({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "No Vrel account is configured.\n\nCreate one with:\n\n  vrel init <vrelname>\n");
}

}  // namespace
}  // namespace vrel::testing
