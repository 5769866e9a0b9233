// What both hosts share of the file lock: its handle's ownership.
#include "platform/file_lock.h"

#include <utility>

namespace ambrel {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace ambrel
