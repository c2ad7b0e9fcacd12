// What unfinished receiving leaves in the download directory: which names
// are leftovers, which files go (only this user's, only of transfers gone,
// never from under a receiver), and what is counted.
#include "receive/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/lock.h"
#include "support/scripted_transport.h"
#include "support/test_support.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;
using testing::errorReply;
using testing::TempDir;
using testing::writeWholeFile;

// The IDs are written out at full length because leftoverTransferID refuses a short one such as
// stream_short, as the first test below checks.
constexpr char kWaiting[] = "stream_WWWWWWWWWWWWWWWWWWWWWW";
constexpr char kGone[] = "stream_GGGGGGGGGGGGGGGGGGGGGG";
constexpr char kBusy[] = "stream_BBBBBBBBBBBBBBBBBBBBBB";   // gone, but being received
constexpr char kOther[] = "stream_OOOOOOOOOOOOOOOOOOOOOO";  // on the relay, not in the list

TEST(LeftoversTest, NamesOfLeftovers) {
  const std::string id = kGone;
  EXPECT_EQ(leftoverTransferID(".vrel-" + id + "-" + id + "-file-001.part"), id);
  EXPECT_EQ(leftoverTransferID(".vrel-" + id + ".lock"), id);
  // Each name breaks one part of the pattern. A partial file needs a non-empty file part after the
  // ID, so both ".part" directly after the ID and "-.part" fail, and a lock name whose ID is 32
  // letters without the stream_ prefix is refused too.
  for (const std::string& name : std::vector<std::string>{
           ".vrel-" + id + ".part", ".vrel-" + id + "-.part", ".vrel-" + id + "-x.tmp",
           ".vrel-stream_short-f.part", ".vrel-" + std::string(32, 'a') + ".lock", "a.txt",
           ".vrel-tmp-0123456789abcdef"}) {
    EXPECT_EQ(leftoverTransferID(name), std::nullopt) << name;
  }
  EXPECT_TRUE(isTempFileName(".vrel-tmp-0123456789abcdef"));
  EXPECT_FALSE(isTempFileName(".vrel-tmp-0123456789ABCDEF"));
  EXPECT_FALSE(isTempFileName(".vrel-tmp-0123"));
  EXPECT_EQ(partialFilePath("/d", "t", "f"), "/d/.vrel-t-f.part");
  EXPECT_EQ(transferLockPath("/d", "t"), "/d/.vrel-t.lock");
}

// Written aside long ago: no running command holds it. A recent one may be
// a concurrent get's, between writing and placing.
TEST(LeftoversTest, OnlyStaleFilesWrittenAsideAreRemoved) {
  TempDir d;
  const std::string stale = d.file(".vrel-tmp-00000000000000aa");
  const std::string fresh = d.file(".vrel-tmp-00000000000000bb");
  // Lacks the leading dot, so it stands for a user's own file that happens to look similar.
  const std::string other = d.file("vrel-tmp-00000000000000cc");
  for (const auto& p : {stale, fresh, other}) writeWholeFile(p, "plain text");
  const std::time_t now = std::time(nullptr);
  // The fields are access time, then modification time. Both are put 60 seconds past the limit,
  // measured from the same now that is passed to removeStaleTempFiles, so a slow run cannot change
  // which side of the limit they fall on.
  struct utimbuf old_times {
    now - kStaleTempSeconds - 60, now - kStaleTempSeconds - 60
  };
  ASSERT_EQ(::utime(stale.c_str(), &old_times), 0);
  // Made just as old as the stale file, so that its survival shows the name protects it and not
  // its age.
  ASSERT_EQ(::utime(other.c_str(), &old_times), 0);
  auto counted = countLeftovers(d.path());
  ASSERT_TRUE(counted);
  // Counting ignores age: stale and fresh both count, while the name without a dot does not.
  EXPECT_EQ(counted->temp_files, 2);
  removeStaleTempFiles(d.path(), now);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  removeStaleTempFiles(d.path() + "/missing", now);  // nothing to do, no error
}

TEST(LeftoversTest, PartialFilesOfTransfersGoneFromTheRelayAreRemoved) {
  TempDir d;
  auto part = [&](const std::string& id) {
    return partialFilePath(d.path(), id, id + "-file-001");
  };
  for (const char* id : {kWaiting, kGone, kBusy, kOther}) writeWholeFile(part(id), "0123");
  // A second file of the same transfer, and an empty one: it brings the count below to five, and
  // both files must go while only one note is printed.
  writeWholeFile(partialFilePath(d.path(), kGone, std::string(kGone) + "-file-002"), "");
  // A lock its holder never removed (the process was killed).
  writeWholeFile(transferLockPath(d.path(), kGone), "");
  // Held until the test ends. The relay answers 404 for kBusy just as for kGone, so this lock is
  // the only thing that keeps its partial file during the sweep.
  auto busy = ExclusiveFileLock::tryAcquire(transferLockPath(d.path(), kBusy));
  ASSERT_TRUE(busy && *busy);
  auto counted = countLeftovers(d.path());
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->partial_files, 5);

  testing::ScriptedTransport relay;
  // Only kOther is still known here. kWaiting would get 404 as well, so its file survives only
  // because the sweep takes the given list as proof that the transfer exists and never asks.
  relay.on(wire::Operation::GetStreamTransfer, [](const testing::ScriptedRequest& r) {
    const auto id = r.as<StreamTransferGetRequest>().TransferID;
    if (id == kOther) return testing::jsonReply(StreamTransferGetResponse{});
    return errorReply(404, "transfer_not_found", "transfer was not found");
  });
  std::FILE* err = std::tmpfile();
  sweepGoneTransfers({relay, "cred"}, d.path(), {kWaiting}, err);
  // The same stream was just written to, and it must be repositioned before it can be read back
  // from the start.
  std::rewind(err);
  char buf[512] = {};
  std::string notes(buf, std::fread(buf, 1, sizeof buf, err));
  std::fclose(err);

  // The whole text is compared, so this also shows that nothing is reported for the transfers that
  // were kept.
  EXPECT_EQ(notes, std::string("removed the partial download of transfer ") + kGone +
                       ": it is no longer on the relay\n");
  EXPECT_TRUE(fs::exists(part(kWaiting))) << "in the list: not even asked about";
  EXPECT_TRUE(fs::exists(part(kOther)));
  EXPECT_TRUE(fs::exists(part(kBusy)));
  EXPECT_FALSE(fs::exists(part(kGone)));
  EXPECT_FALSE(fs::exists(partialFilePath(d.path(), kGone, std::string(kGone) + "-file-002")));
  EXPECT_FALSE(fs::exists(transferLockPath(d.path(), kGone)));
  for (const auto& r :
       relay.requestsOf<StreamTransferGetRequest>(wire::Operation::GetStreamTransfer)) {
    EXPECT_NE(r.TransferID, kWaiting);
  }
  // Five files less the two of kGone leaves one each for kWaiting, kBusy and kOther.
  EXPECT_EQ(countLeftovers(d.path())->partial_files, 3);
}

}  // namespace
}  // namespace vrel
