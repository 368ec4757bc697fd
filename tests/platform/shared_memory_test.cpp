// Opening the shared data block by name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "platform/machine_segment.h"
#include "platform/rtapi.h"
#include "tests/support/block.h"

using testsupport::TestBlock;

namespace {

struct OpenFailure {
    const char* what;
    size_t size;     // 0: no object is made; the name below is used as it is
    mode_t mode;
    std::string name;
    DWORD error;
    const char* prefix = "bisstest";  // of the object's name
    uint32_t firstWord = 0;           // written at offset 0
};

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.what; }

class OpenFails : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFails, ReturnsNoHandleAndSetsTheError) {
    const OpenFailure& c = GetParam();
    std::unique_ptr<TestBlock> block;
    std::string name = c.name;
    if (c.size != 0) {
        block = std::make_unique<TestBlock>(c.size, c.mode, c.prefix);
        std::memcpy(block->bytes(), &c.firstWord, sizeof c.firstWord);
        name = block->name();
    }
    void* location = reinterpret_cast<void*>(0x1);
    SetLastError(0);
    HANDLE h = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, name.c_str(), &location);
    EXPECT_EQ(h, nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(location, reinterpret_cast<void*>(0x1)) << c.what << ": location must stay as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFails,
    ::testing::Values(
        OpenFailure{"no object of that name", 0, 0, "bisstest-no-such-block", ERROR_FILE_NOT_FOUND},
        OpenFailure{"empty name", 0, 0, "", ERROR_INVALID_NAME},
        OpenFailure{"name with a slash", 0, 0, "dev/shm/x", ERROR_INVALID_NAME},
        OpenFailure{"name too long", 0, 0, std::string(300, 'a'), ERROR_INVALID_NAME},
        OpenFailure{"object of 100 bytes", 100, 0600, "", ERROR_BAD_LENGTH},
        OpenFailure{"object of 195 bytes", 195, 0600, "", ERROR_BAD_LENGTH},
        OpenFailure{"writable by others", 196, 0602, "", ERROR_ACCESS_DENIED},
        OpenFailure{"writable by the group", 196, 0660, "", ERROR_ACCESS_DENIED},
        OpenFailure{"named as a machine's segment", 196, 0600, "", ERROR_INVALID_DATA,
                    "rtsim-machine.bisstest"},
        OpenFailure{"a machine's segment by its magic number", sizeof(rtmachine::Segment), 0600, "",
                    ERROR_INVALID_DATA, "bisstest", rtmachine::kMagic}));

// Only a whole machine's magic makes a machine: a block whose first word
// happens to hold it is a block.
TEST(OpenSharedMemory, ABlockThatBeginsWithTheMachinesMagicIsStillABlock) {
    TestBlock block(4096, 0600);
    std::memcpy(block.bytes(), &rtmachine::kMagic, 4);
    void* location = nullptr;
    HANDLE h = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, block.name().c_str(), &location);
    ASSERT_NE(h, nullptr) << "last error " << GetLastError();
    RtCloseHandle(h);
}

// Objects in the shared-memory folder that are not blocks: each is refused
// with its own code, without waiting (a FIFO) and without following (a link
// to a good block).
struct OddObject {
    const char* what;
    // Makes the object at `path`; false when this system does not permit it.
    bool (*make)(const std::string& path, const std::string& goodBlock);
    DWORD error;
};

void PrintTo(const OddObject& c, std::ostream* os) { *os << c.what; }

class OddObjects : public ::testing::TestWithParam<OddObject> {};

TEST_P(OddObjects, AreRefusedWithTheirOwnCode) {
    const OddObject& c = GetParam();
    TestBlock good;
    const std::string name = testsupport::UniqueName("bisstest-odd");
    const std::string path = "/dev/shm/" + name;
    if (!c.make(path, "/dev/shm/" + good.name())) GTEST_SKIP() << "cannot make " << c.what << " here";
    void* location = reinterpret_cast<void*>(0x1);
    SetLastError(0);
    HANDLE h = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, name.c_str(), &location);
    const DWORD error = GetLastError();
    if (c.error == ERROR_DIRECTORY_NOT_SUPPORTED) {
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(location, reinterpret_cast<void*>(0x1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OddObjects,
    ::testing::Values(
        OddObject{"a symbolic link to a good block",
                  [](const std::string& p, const std::string& good) { return symlink(good.c_str(), p.c_str()) == 0; },
                  ERROR_STOPPED_ON_SYMLINK},
        OddObject{"a FIFO", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0600) == 0; },
                  ERROR_BAD_FILE_TYPE},
        OddObject{"a directory", [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0700) == 0; },
                  ERROR_DIRECTORY_NOT_SUPPORTED},
        OddObject{"a character device",
                  [](const std::string& p, const std::string&) {
                      return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;  // as /dev/null
                  },
                  ERROR_BAD_FILE_TYPE},
        OddObject{"a socket",
                  [](const std::string& p, const std::string&) {
                      int s = socket(AF_UNIX, SOCK_STREAM, 0);
                      sockaddr_un a{};
                      a.sun_family = AF_UNIX;
                      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
                      const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                      close(s);
                      return ok;
                  },
                  ERROR_BAD_FILE_TYPE}));

TEST(OpenSharedMemory, MapsTheBlockReadWriteToTheEndOfItsPage) {
    TestBlock block(4096, 0600);
    void* location = nullptr;
    HANDLE h = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, block.name().c_str(), &location);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(location, nullptr);
    auto* mine = static_cast<unsigned char*>(location);
    // Both directions, at the first and the last byte of the object.
    block.bytes()[0] = 0x5A;
    block.bytes()[4095] = 0xA5;
    EXPECT_EQ(mine[0], 0x5A);
    EXPECT_EQ(mine[4095], 0xA5);
    mine[100] = 0x33;
    EXPECT_EQ(block.bytes()[100], 0x33);
    EXPECT_EQ(RtCloseHandle(h), 1);
}

TEST(OpenSharedMemory, ExactlyTheBlockExtentIsEnough) {
    TestBlock exact(kSharedDataBlockExtent, 0600);
    void* location = nullptr;
    HANDLE h = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, exact.name().c_str(), &location);
    ASSERT_NE(h, nullptr);
    static_cast<unsigned char*>(location)[kSharedDataBlockExtent - 1] = 1;
    EXPECT_EQ(exact.bytes()[kSharedDataBlockExtent - 1], 1);
    RtCloseHandle(h);
}

TEST(OpenSharedMemory, NeverCreatesAnObject) {
    const std::string name = testsupport::UniqueName("bisstest-absent");
    void* location = nullptr;
    EXPECT_EQ(RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, name.c_str(), &location), nullptr);
    int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    EXPECT_LT(fd, 0) << "the open left an object behind";
    if (fd >= 0) {
        close(fd);
        shm_unlink(("/" + name).c_str());
    }
}

// The host runs as an ordinary user and makes the block 0600; the process
// runs as a service (root, for real-time scheduling) and must take it.
TEST(OpenSharedMemory, ABlockOfAnotherUserIsTakenWhenNobodyElseMayWriteIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the block to another user";
    TestBlock block(kSharedDataBlockExtent, 0600);
    int fd = shm_open(("/" + block.name()).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
    void* location = nullptr;
    SetLastError(0);
    HANDLE h = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, block.name().c_str(), &location);
    ASSERT_NE(h, nullptr) << "last error " << GetLastError();
    static_cast<unsigned char*>(location)[0] = 0x42;
    EXPECT_EQ(block.bytes()[0], 0x42);
    RtCloseHandle(h);
}

// The size of this process's mapping that starts at `address`, 0 if none.
size_t MappingSize(const void* address) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long long begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &begin, &end) == 2 &&
            begin == reinterpret_cast<uintptr_t>(address)) {
            return static_cast<size_t>(end - begin);
        }
    }
    return 0;
}

// A host that made the block far too large: only the block's page is mapped
// (and so locked), not the whole object.
TEST(OpenSharedMemory, AHugeObjectIsMappedOnlyAsFarAsTheBlockReaches) {
    const std::string name = testsupport::UniqueName("bisstest-huge");
    int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);  // sparse: no memory until touched
    close(fd);
    void* location = nullptr;
    HANDLE h = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, name.c_str(), &location);
    shm_unlink(("/" + name).c_str());
    ASSERT_NE(h, nullptr) << "last error " << GetLastError();
    EXPECT_EQ(MappingSize(location), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    static_cast<volatile unsigned char*>(location)[kSharedDataBlockExtent - 1] = 1;
    RtCloseHandle(h);
}

// One process runs on a block at a time: the claim is held from the open to
// the end of the process, SIGKILL included, and a second process is refused.
TEST(OpenSharedMemory, ASecondProcessIsRefusedUntilTheFirstHasEnded) {
    TestBlock block(kSharedDataBlockExtent, 0600);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t first = fork();
    if (first == 0) {
        void* location = nullptr;
        HANDLE h = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, block.name().c_str(), &location);
        // The close does not give up the claim: the process still runs.
        if (h != nullptr) RtCloseHandle(h);
        const char answer = h != nullptr ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    EXPECT_EQ(answer, 'y');
    EXPECT_TRUE(testsupport::BlockClaimed(block.name()));

    void* location = reinterpret_cast<void*>(0x1);
    SetLastError(0);
    EXPECT_EQ(RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, block.name().c_str(), &location), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(location, reinterpret_cast<void*>(0x1));
    // A reader that does not write is no rival.
    HANDLE reader = RtOpenSharedMemoryA(SHM_MAP_READ, 0, block.name().c_str(), &location);
    EXPECT_NE(reader, nullptr);
    if (reader != nullptr) RtCloseHandle(reader);

    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    EXPECT_FALSE(testsupport::BlockClaimed(block.name()));
    HANDLE h = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, block.name().c_str(), &location);
    ASSERT_NE(h, nullptr) << "last error " << GetLastError();
    EXPECT_TRUE(testsupport::BlockClaimed(block.name()));
    // This process may open its block again: it holds the claim already.
    RtCloseHandle(h);
    h = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, block.name().c_str(), &location);
    EXPECT_NE(h, nullptr) << "last error " << GetLastError();
    if (h != nullptr) RtCloseHandle(h);
}

TEST(CloseHandle, RejectsWhatIsNotAnOpenHandle) {
    SetLastError(0);
    EXPECT_EQ(RtCloseHandle(nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace

namespace {

TEST(OpenSharedMemory, ABlockShrunkByTheHostIsMarkedLostInsteadOfFaulting) {
    TestBlock block(4096, 0600);
    void* location = nullptr;
    HANDLE h = RtOpenSharedMemoryA(SHM_MAP_WRITE, 0, block.name().c_str(), &location);
    ASSERT_NE(h, nullptr);
    auto* mine = static_cast<volatile uint32_t*>(location);
    mine[1] = 5;
    EXPECT_EQ(RtSharedMemoryLost(h), 0);

    int fd = shm_open(("/" + block.name()).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    close(fd);

    mine[2] = 7;  // would be SIGBUS: the page is gone
    EXPECT_EQ(mine[2], 7u);
    EXPECT_EQ(RtSharedMemoryLost(h), 1);
    EXPECT_EQ(RtCloseHandle(h), 1);
}

}  // namespace
