#include "relay/app/relay_app.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "relay/service/relay_service.h"
#include "relay/app/relay_storage.h"

namespace vrel::relay {

namespace {

constexpr std::int64_t kOrphanSweepSeconds = 3600;
// A blob younger than this may belong to a request still being answered.
constexpr std::int64_t kOrphanMinAgeSeconds = 3600;

int failWith(const std::string& message) {
  fmt::print(stderr, "vrel-relay: {}\n", message);
  return 1;
}

// Every connection is a descriptor; the usual soft limit of 1024 would cap
// the relay far below --max-connections.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

void keepReserve(DiskGuard& disk) {
  if (auto st = disk.keepReserve(); !st)
    fmt::print(stderr, "vrel-relay: space reserve: {}\n", st.error().text());
}

// What a start created in the data directory, removed again when the start
// fails (a busy port, a bad certificate) so that a failed start leaves
// nothing behind: neither a 64 MiB space.reserve nor an empty database.
class StartTrail {
 public:
  explicit StartTrail(std::string dir) : dir_(std::move(dir)) {
    std::error_code ec;
    dir_existed_ = dir_.empty() || std::filesystem::exists(dir_, ec);
    for (const char* name : kMade) {
      if (!dir_existed_ || !std::filesystem::exists(dir_ + "/" + name, ec))
        missing_.push_back(name);
    }
  }
  ~StartTrail() {
    if (started_ || dir_.empty()) return;
    std::error_code ec;
    if (!dir_existed_) {
      std::filesystem::remove_all(dir_, ec);
      return;
    }
    for (const auto& name : missing_) std::filesystem::remove_all(dir_ + "/" + name, ec);
  }
  StartTrail(const StartTrail&) = delete;
  StartTrail& operator=(const StartTrail&) = delete;

  void started() { started_ = true; }

 private:
  static constexpr const char* kMade[] = {"relay.lock",   "relay.db", "relay.db-wal",
                                          "relay.db-shm", "blobs",    "space.reserve"};
  std::string dir_;
  bool dir_existed_ = true;
  bool started_ = false;
  std::vector<std::string> missing_;
};

}  // namespace

int runRelay(const RelayOptions& options) {
  // Signals are taken by one thread with sigtimedwait; every thread started
  // from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  StorageOptions storage{options.DataDir, options.DatabaseURL, options.Blobs};
  // Declared before the stores and the lock, so that it cleans up after
  // they are closed.
  StartTrail trail(isShared(storage) ? std::string() : options.DataDir);
  FileHandle lock;
  if (!isShared(storage)) {
    if (auto st = mkdirAll(options.DataDir, 0700); !st) return failWith(st.error().text());
    std::string lock_path = options.DataDir + "/relay.lock";
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return failWith(Error::fromErrno(errno, "open " + lock_path).text());
    lock = FileHandle(lock_fd);
    // The startup sweep below assumes no other server writes blobs here.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      return failWith(
          fmt::format("data directory {} is in use by another vrel-relay", quote(options.DataDir)));
    }
  }

  auto records = openRecordStore(storage);
  if (!records) return failWith(records.error().text());
  auto blobs = openBlobStore(storage);
  if (!blobs) return failWith(blobs.error().wrap("open blob store").text());
  RelayLimits limits;
  limits.PieceWindow = options.PieceWindow;
  limits.BinaryPieces = options.BinaryPieces;
  RelayService service(**records, **blobs, {}, limits);
  DiskGuard disk(options.DataDir, options.MinFreeBytes, options.ReserveBytes);
  keepReserve(disk);
  if (disk.belowFloor()) {
    auto free = disk.freeBytes();
    fmt::print(stderr,
               "vrel-relay: warning: {} has {} free, below --min-free-space {}: uploads will be "
               "refused until space is freed\n",
               quote(options.DataDir.empty() ? std::string(".") : options.DataDir),
               free ? humanBytes(static_cast<std::int64_t>(*free)) : std::string("?"),
               humanBytes(static_cast<std::int64_t>(disk.floor())));
  }
  service.onDiskFull([&disk] {
    bool freed = disk.releaseReserve();
    if (freed)
      fmt::print(stderr, "vrel-relay: disk full: gave back the space reserve for deletes\n");
    return freed;
  });
  raiseDescriptorLimit();

  // Alone on its data, nothing is in flight yet, so every unreferenced blob
  // is left over from a crash between writing a blob and recording it. On
  // shared storage other relays are writing: only old blobs can be leftovers.
  std::int64_t orphan_min_age =
      isShared(storage) ? kSharedOrphanMinAgeSeconds : kOrphanMinAgeSeconds;
  if (auto r = service.sweepExpired(); !r) return failWith(r.error().text());
  if (auto r = service.sweepOrphanBlobs(isShared(storage) ? orphan_min_age : 0); !r)
    return failWith(r.error().text());

  auto server = HTTPRelayServer::create(service, &disk, options.HTTP);
  if (!server) return failWith(server.error().text());
  auto url = (*server)->bind();
  if (!url) return failWith(url.error().text());
  trail.started();
  fmt::print("{}\n", *url);
  std::string metrics = (*server)->metricsURL();
  fmt::print("listening on {}{}\n", (*server)->listenAddress(),
             metrics.empty() ? "" : ", metrics at " + metrics);
  std::fflush(stdout);

  std::atomic<bool> served{false};
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  std::thread signals([&] {
    timespec tick{0, 200 * 1000 * 1000};
    while (!served.load()) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) < 0) continue;
      (*server)->stop();
      return;
    }
  });
  std::thread sweeper([&] {
    auto last_orphan_sweep = std::chrono::steady_clock::now();
    std::unique_lock lk(mu);
    while (!stopping) {
      cv.wait_for(lk, std::chrono::seconds(options.SweepIntervalSeconds), [&] { return stopping; });
      if (stopping) break;
      lk.unlock();
      if (auto r = service.sweepExpired(); !r)
        fmt::print(stderr, "vrel-relay: {}\n", r.error().text());
      keepReserve(disk);
      if (std::chrono::steady_clock::now() - last_orphan_sweep >=
          std::chrono::seconds(kOrphanSweepSeconds)) {
        if (auto r = service.sweepOrphanBlobs(orphan_min_age); !r) {
          fmt::print(stderr, "vrel-relay: {}\n", r.error().text());
        }
        last_orphan_sweep = std::chrono::steady_clock::now();
      }
      lk.lock();
    }
  });

  auto served_status = (*server)->serve();
  served.store(true);
  {
    std::lock_guard lk(mu);
    stopping = true;
  }
  cv.notify_all();
  signals.join();
  sweeper.join();
  if (!served_status) return failWith(served_status.error().text());
  return 0;
}

}  // namespace vrel::relay
