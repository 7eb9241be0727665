// Durability of the local store's puts: the directories whose names a put
// adds are synced, and a failed sync is an error. fsync is replaced in this
// test program to record (or fail) the syncs of directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "platform/src/object_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

std::mutex synced_mu;
std::set<std::string> synced_dirs;
std::atomic<bool> fail_dir_sync{false};

}  // namespace

extern "C" int fsync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (fail_dir_sync.load()) {
      errno = EIO;
      return -1;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n > 0) {
      std::lock_guard l(synced_mu);
      synced_dirs.emplace(buf, static_cast<size_t>(n));
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace os = platform::object_store;

namespace {

struct SyncCase {
  const char* name;
  bool multipart;
};

class LocalPutSync : public ::testing::TestWithParam<SyncCase> {
 protected:
  os::Result<void> put(const os::LocalFileSystem& fs, const os::ObjectPath& p) {
    if (!GetParam().multipart) return fs.put(p, platform::Bytes::copy_from("data"));
    auto up = fs.put_multipart(p);
    if (!up) return std::unexpected(up.error());
    if (auto r = (*up)->put_part(0, 0, platform::Bytes::copy_from("data")); !r) return r;
    return (*up)->complete(1, 4);
  }
};

TEST_P(LocalPutSync, NewDirectoriesAreSyncedInTheirParents) {
  platform::testing::TempDir dir;
  auto fs = os::LocalFileSystem::open(dir.path()).value();
  {
    std::lock_guard l(synced_mu);
    synced_dirs.clear();
  }
  auto r = put(*fs, os::ObjectPath::parse("a/b/obj").value());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  std::lock_guard l(synced_mu);
  for (auto d : {fs->root(), fs->root() / "a", fs->root() / "a/b"}) {
    EXPECT_TRUE(synced_dirs.contains(d.native())) << d;
  }
}

TEST_P(LocalPutSync, FailedDirectorySyncIsAnError) {
  platform::testing::TempDir dir;
  auto fs = os::LocalFileSystem::open(dir.path()).value();
  fail_dir_sync = true;
  auto r = put(*fs, os::ObjectPath::parse("obj").value());
  fail_dir_sync = false;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::error_code(EIO, std::generic_category()));
}

INSTANTIATE_TEST_SUITE_P(Local, LocalPutSync,
                         ::testing::Values(SyncCase{"Put", false}, SyncCase{"Multipart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
