#include "engine/quorvane_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What a path names when it is not a regular file, for the refusal.
const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// Closes a descriptor when it goes out of scope.
class file_descriptor {
public:
    explicit file_descriptor(int d) : fd(d) {}
    ~file_descriptor() {
        if (fd >= 0) ::close(fd);
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

}  // namespace

qvn_error_code quorvane_read_regular_file(const char* path, const char* what, std::size_t min_size,
                                          std::size_t max_size, std::string* bytes, std::string* reason,
                                          bool* opened) {
    auto refuse = [&](qvn_error_code code, std::string text) {
        bytes->clear();
        if (reason) *reason = std::move(text);
        return code;
    };
    // Not blocking: opening a FIFO for reading would otherwise wait for a
    // writer. The flag stays set, which is harmless for a regular file.
    const file_descriptor file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (opened) *opened = file.get() >= 0;
    if (file.get() < 0)
        return refuse(QVN_ERROR_FILE_NOT_FOUND, std::string("cannot open the file: ") + std::strerror(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return refuse(QVN_ERROR_FILE_NOT_FOUND, std::string("cannot read the file: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return refuse(QVN_ERROR_FILE_NOT_FOUND, std::string(file_kind(info.st_mode)) + ", not " + what);
    const unsigned long long size = info.st_size < 0 ? 0ull : static_cast<unsigned long long>(info.st_size);
    if (size < min_size || size > max_size) {
        const std::string limit =
            min_size == max_size ? "but " + std::string(what) + " has " + std::to_string(max_size)
            : size < min_size    ? "fewer than the " + std::to_string(min_size) + " bytes needed for " + what
                                 : "more than the " + std::to_string(max_size) + " bytes allowed for " + what;
        return refuse(QVN_ERROR_DATA_LENGTH, std::to_string(size) + " bytes, " + limit);
    }
    // Exactly the size the file had when it was opened: a file that grows
    // meanwhile is read no further.
    bytes->assign(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(file.get(), &(*bytes)[done], static_cast<std::size_t>(size) - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return refuse(QVN_ERROR_FILE_NOT_FOUND, std::string("cannot read the file: ") + std::strerror(errno));
        if (got == 0) return refuse(QVN_ERROR_DATA_LENGTH, "the file ended after " + std::to_string(done) + " bytes");
        done += static_cast<std::size_t>(got);
    }
    return QVN_ERROR_NONE;
}
