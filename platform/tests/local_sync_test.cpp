// Durability of the local store's puts: the directories whose names a put
// adds are synced, and a failed sync is an error. fsync is replaced in this
// test program to record (or fail) the syncs of directories.
#include <fcntl.h>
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
std::atomic<int> dir_sync_errno{0};  // 0: directory syncs succeed

}  // namespace

extern "C" int fsync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (int e = dir_sync_errno.load(); e != 0) {
      errno = e;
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

enum class Write { Put, Multipart, PutFile };

struct SyncCase {
  const char* name;
  Write write;
  bool create_only = false;  // the conditional write that never replaces
};

class LocalPutSync : public ::testing::TestWithParam<SyncCase> {
 protected:
  os::Result<void> put(const os::LocalFileSystem& fs, const os::ObjectPath& p) {
    const std::string data = "data";
    const bool create_only = GetParam().create_only;
    switch (GetParam().write) {
      case Write::Put:
        if (create_only) {
          auto r = fs.put_if(p, platform::Bytes::copy_from(data), os::Precondition::absent());
          if (!r) return std::unexpected(r.error());
          return {};
        }
        return fs.put(p, platform::Bytes::copy_from(data));
      case Write::Multipart: {
        auto up = create_only ? fs.put_multipart_if(p, os::Precondition::absent()) : fs.put_multipart(p);
        if (!up) return std::unexpected(up.error());
        if (auto r = (*up)->put_part(0, 0, platform::Bytes::copy_from(data)); !r) return r;
        return (*up)->complete(1, data.size());
      }
      case Write::PutFile: {
        // A nameless file in the store's root, as the write buffer makes them.
        int fd = ::open(fs.root().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        os::Result<bool> named = false;
        if (create_only) {
          auto v = fs.put_file_if(p, fd, data.size(), false, os::Precondition::absent());
          named = v ? os::Result<bool>(v->has_value()) : std::unexpected(v.error());
        } else {
          named = fs.put_file(p, fd, data.size(), false);
        }
        ::close(fd);
        if (!named) return std::unexpected(named.error());
        EXPECT_TRUE(*named);
        return {};
      }
    }
    return {};
  }
};

TEST_P(LocalPutSync, NewDirectoriesAreSyncedInTheirParents) {
  if (GetParam().write == Write::PutFile) GTEST_SKIP() << "put_file names files in existing directories only";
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

// The object is in place either way; only a file system that cannot sync
// directories at all (EINVAL) lets the put succeed.
TEST_P(LocalPutSync, FailedDirectorySyncIsAnError) {
  for (int e : {EIO, EINVAL}) {
    platform::testing::TempDir dir;
    auto fs = os::LocalFileSystem::open(dir.path()).value();
    const auto path = os::ObjectPath::parse("obj").value();
    dir_sync_errno = e;
    auto r = put(*fs, path);
    dir_sync_errno = 0;
    if (e == EINVAL) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), std::error_code(e, std::generic_category()));
    }
    EXPECT_EQ(fs->get(path).value().view(), "data");
  }
}

INSTANTIATE_TEST_SUITE_P(Local, LocalPutSync,
                         ::testing::Values(SyncCase{"Put", Write::Put}, SyncCase{"Multipart", Write::Multipart},
                                           SyncCase{"PutFile", Write::PutFile},
                                           SyncCase{"PutCreate", Write::Put, true},
                                           SyncCase{"MultipartCreate", Write::Multipart, true},
                                           SyncCase{"PutFileCreate", Write::PutFile, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
