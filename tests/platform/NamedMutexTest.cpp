/*
 * Checks TNamedMutex, which holds an exclusive lock on a file named after it in XDG_RUNTIME_DIR,
 * with "/" in the name turned into "_". LockIsFree probes from a separate open file description,
 * so a lock held by this process still counts as taken. Each test points XDG_RUNTIME_DIR at its
 * own folder and unsets it at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/NamedMutex.h"
#include "tests/platform/TestSupport.h"

namespace {

// True when an exclusive lock on `path` can be taken now by another open file description.
bool LockIsFree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // If no lock file exists, the lock counts as not free.
    if (fd < 0) return false;
    // LOCK_NB makes the probe fail at once instead of waiting while the mutex holds the lock.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST(NamedMutexTest, HeldForTheObjectsLifeAndReleasedAfter) {
    testsupport::TempDir folder;
    setenv("XDG_RUNTIME_DIR", folder.Path().c_str(), 1);
    std::string path;
    {
        platform::TNamedMutex mutex("QUENDRA_Proxy_Server");
        path = mutex.FileName();
        EXPECT_EQ(path, folder.Path() + "/QUENDRA_Proxy_Server.lock");
        EXPECT_TRUE(mutex.Owned());
        EXPECT_FALSE(LockIsFree(path));
    }
    EXPECT_TRUE(LockIsFree(path));
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(NamedMutexTest, SecondHolderDoesNotOwnButDoesNotFail) {
    testsupport::TempDir folder;
    setenv("XDG_RUNTIME_DIR", folder.Path().c_str(), 1);
    platform::TNamedMutex first("a/b");
    // A second object with the same name cannot lock the file, so it reports Owned false instead
    // of throwing.
    platform::TNamedMutex second("a/b");
    EXPECT_EQ(first.FileName(), folder.Path() + "/a_b.lock");
    EXPECT_TRUE(first.Owned());
    EXPECT_FALSE(second.Owned());
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(NamedMutexTest, UnwritableFolderLeavesItUnowned) {
    // No lock file can be created here, yet construction still succeeds and is only unowned.
    setenv("XDG_RUNTIME_DIR", "/proc/no-such-folder", 1);
    platform::TNamedMutex mutex("x");
    EXPECT_FALSE(mutex.Owned());
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
