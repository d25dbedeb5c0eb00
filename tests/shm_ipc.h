// Shared by the tests of the shared-memory pairs and of the message-queue
// chat: the fixed kernel object names, whether the test runs in a room of
// its own, and a fixture that removes every object
// before and after each test.
#pragma once

#include "driver.h"
#include "fixed_names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mqueue.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace ipc {

using namespace std::chrono_literals;

// The names the programs use (names.ini).
inline constexpr const char *shm_name = fixed_names::shm_object;
inline constexpr const char *sem_name = fixed_names::shm_semaphore;
inline constexpr const char *mq_name = fixed_names::mq_queue;
// Where glibc keeps the first two: in /dev/shm, the semaphore as the file
// sem.NAME (each name without its leading slash).
inline const std::string shm_file = std::string("/dev/shm") + shm_name;
inline const std::string sem_file = std::string("/dev/shm/sem.") + (sem_name + 1);
inline const char *const shm_path = shm_file.c_str();
inline const char *const sem_path = sem_file.c_str();

// True when this process runs in a room (tools/room.sh): its own IPC,
// network, mount and PID namespaces, with a fresh /dev/shm, which holds the
// shared-memory objects and named semaphores, and its own message queues.
// tests/CMakeLists.txt runs every test that uses the fixed names in a room
// of its own where the machine allows it; elsewhere they use the real
// names, one at a time (the ipc_names and chat_port locks).
inline bool in_room()
{
    const char *room = std::getenv("SYSLAB_ROOM");
    return room != nullptr && std::string(room) == "1";
}

// Removes whatever a program or an earlier test left under the names,
// including the directories some tests put in their way.
inline void remove_all()
{
    shm_unlink(shm_name);
    sem_unlink(sem_name);
    mq_unlink(mq_name);
    rmdir(shm_path);
    rmdir(sem_path);
}

inline bool shm_exists()
{
    const int fd = shm_open(shm_name, O_RDONLY, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

inline bool sem_exists()
{
    struct stat st {};
    return stat(sem_path, &st) == 0;
}

inline bool mq_exists()
{
    const mqd_t q = mq_open(mq_name, O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_close(q);
    return true;
}

using Block = std::array<std::int32_t, 10>;

inline Block counting(std::int32_t first)
{
    Block b{};
    for (std::size_t k = 0; k < b.size(); ++k)
        b[k] = first + static_cast<std::int32_t>(k);
    return b;
}

inline Block filled(std::int32_t head, std::int32_t rest)
{
    Block b{};
    b.fill(rest);
    b[0] = head;
    return b;
}

// The block as it is in the object now (nullopt: no object, or too short).
inline std::optional<Block> read_block()
{
    const int fd = shm_open(shm_name, O_RDONLY, 0);
    if (fd < 0)
        return std::nullopt;
    Block b{};
    const ssize_t n = pread(fd, b.data(), sizeof b, 0);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof b))
        return std::nullopt;
    return b;
}

inline off_t object_size()
{
    struct stat st {};
    if (stat(shm_path, &st) != 0)
        return -1;
    return st.st_size;
}

// Makes the object as a writer would (size bytes long) and puts b in it.
inline void make_object(const Block &b, off_t size = 4096)
{
    const int fd = shm_open(shm_name, O_CREAT | O_RDWR, 0666);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(ftruncate(fd, size), 0);
    const std::size_t n = std::min(sizeof b, static_cast<std::size_t>(size));
    ASSERT_EQ(pwrite(fd, b.data(), n, 0), static_cast<ssize_t>(n));
    close(fd);
}

// Waits until the block holds b (a writer has stored it).
inline bool wait_block(const Block &b, std::chrono::milliseconds timeout = driver::default_timeout)
{
    const auto deadline = driver::Clock::now() + timeout;
    while (driver::Clock::now() < deadline) {
        if (read_block() == b)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// The lines "<name> [k] = v" of a whole block.
inline std::string block_lines(const char *name, const Block &b)
{
    std::string s;
    for (std::size_t k = 0; k < b.size(); ++k)
        s += std::string(name) + " [" + std::to_string(k) + "] = " + std::to_string(b[k]) + "\n";
    return s;
}

// The lines "*(memaddr + k) = v" of a whole block.
inline std::string memaddr_lines(const Block &b)
{
    std::string s;
    for (std::size_t k = 0; k < b.size(); ++k)
        s += "*(memaddr + " + std::to_string(k) + ") = " + std::to_string(b[k]) + "\n";
    return s;
}

// Removes every object before and after each test, and checks that the
// programs left nothing else behind (a test that expects something to stay
// removes it itself after checking it).
class NamesTest : public testing::Test {
protected:
    void SetUp() override { remove_all(); }
    void TearDown() override { remove_all(); }
};

} // namespace ipc

namespace ipc {
// The semaphore's value as the programs see it ("none": no semaphore).
inline std::string sem_value()
{
    const auto r = driver::run({driver::helper("shm_sem_value")});
    std::string s = r.out;
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Creates the semaphore with the given value, as the programs would.
inline bool sem_create(unsigned value)
{
    return driver::run({driver::helper("shm_sem_value"), "create", std::to_string(value)}).exit == driver::exited(0);
}

inline bool sem_post_once()
{
    return driver::run({driver::helper("shm_sem_value"), "post"}).exit == driver::exited(0);
}
} // namespace ipc
