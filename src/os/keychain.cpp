/*
 * Keeps each secret in a private file of its own, named by a hash of service and account, and
 * answers in Security framework statuses. Every operation first turns its arguments into a path,
 * which fails when no home folder is known, and then takes the object's mutex before touching the
 * file. Failures come back as statuses: lookups map errno directly, while writes recover the error
 * number from its text. A process-wide pointer decides whether callers get the platform's keychain
 * or an installed replacement.
 */
#include "os/keychain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <vector>

#include "base/fileio.hpp"
#include "base/hex.hpp"
#include "base/home.hpp"
#include "base/os_error.hpp"
#include "base/record_read.hpp"
#include "base/sha256.hpp"

namespace zvm::os {
namespace {

namespace fs = std::filesystem;
using base::SecretBytes;

constexpr std::string_view kLibraryFolder = "Library";
constexpr std::string_view kKeychainsFolder = "Keychains";
constexpr std::string_view kItemsFolder = "zvm-generic-passwords";

// Null means no replacement is installed. The pointer does not own its target, so the replacement
// must outlive its installation.
std::atomic<Keychain*> g_replacement{nullptr};

// The item's file, or the status that stops the operation.
std::expected<fs::path, KeychainStatus> item_path(std::string_view service, std::string_view account) {
    auto dir = FileKeychain::directory();
    if (!dir) return std::unexpected(kStatusNotAvailable);
    return *dir / FileKeychain::item_file_name(service, account);
}

// Whether the item's file exists: kStatusSuccess, kStatusItemNotFound, or kStatusIo.
// What a failed look-up of an item's file means: no such item, or an I/O failure.
KeychainStatus status_of_lookup_error(int error) noexcept {
    // ENOTDIR means that a parent in the path is not a directory, so the item cannot exist either.
    return error == ENOENT || error == ENOTDIR ? kStatusItemNotFound : kStatusIo;
}

KeychainStatus item_state(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as an existing item,
    // and an add then answers kStatusDuplicateItem.
    if (::lstat(path.c_str(), &st) == 0) return kStatusSuccess;
    return status_of_lookup_error(errno);
}

// The POSIX error status whose text a failed file helper reported (the helpers give the system's
// text of the error, not its number); kStatusIo for a text that is no error number's.
KeychainStatus status_of_failure_text(std::string_view text) {
    // Tries the numbers 1 to 255 and takes the first whose text matches. On Linux "No space left
    // on device" is error 28, which gives 100028; keychain_status_text turns that back into the
    // same text.
    for (int error = 1; error < kMaxPosixErrorNumber; ++error) {
        if (base::os_error_text(error) == text) return posix_error_status(error);
    }
    return kStatusIo;
}

KeychainStatus write_item(const fs::path& path, std::span<const std::uint8_t> data) {
    const auto written = base::write_atomic_private(path, data);
    return written ? kStatusSuccess : status_of_failure_text(written.error());
}

}  // namespace

std::string keychain_status_text(KeychainStatus status) {
    switch (status) {
        case kStatusSuccess:
            return std::string(kStatusTextSuccess);
        case kStatusIo:
            return std::string(kStatusTextIo);
        case kStatusParam:
            return std::string(kStatusTextParam);
        case kStatusUserCanceled:
            return std::string(kStatusTextUserCanceled);
        case kStatusInvalidOwnerEdit:
            return std::string(kStatusTextInvalidOwnerEdit);
        case kStatusNotAvailable:
            return std::string(kStatusTextNotAvailable);
        case kStatusDuplicateItem:
            return std::string(kStatusTextDuplicateItem);
        case kStatusItemNotFound:
            return std::string(kStatusTextItemNotFound);
        case kStatusInteractionNotAllowed:
            return std::string(kStatusTextInteractionNotAllowed);
        default:
            // Both bounds are exclusive, so 100001 to 100255 are read as POSIX errors, while
            // 100000 itself gets the numeric text below.
            if (status > kStatusPosixErrorBase && status < kStatusPosixErrorBase + kMaxPosixErrorNumber)
                return base::os_error_text(status - kStatusPosixErrorBase);
            return "error code " + std::to_string(status);
    }
}

base::Result<fs::path> FileKeychain::directory() {
    return TRY(base::home_dir()) / kLibraryFolder / kKeychainsFolder / kItemsFolder;
}

std::string FileKeychain::item_file_name(std::string_view service, std::string_view account) {
    // The service's length first, so that no other (service, account) pair hashes the same bytes.
    std::vector<std::uint8_t> identity(8 + service.size() + account.size());
    std::uint64_t length = service.size();
    // Stores the length big-endian in the first 8 bytes: a length of 300 ends in 0x01 0x2C. The
    // pairs ("ab", "c") and ("a", "bc") join to the same text but differ here, with lengths 2 and
    // 1.
    for (int i = 7; i >= 0; --i, length >>= 8) identity[static_cast<std::size_t>(i)] = length & 0xFF;
    std::copy(service.begin(), service.end(), identity.begin() + 8);
    std::copy(account.begin(), account.end(),
              identity.begin() + 8 + static_cast<std::ptrdiff_t>(service.size()));
    return base::sha256_hex(identity);
}

std::expected<SecretBytes, KeychainStatus> FileKeychain::find_generic_password(std::string_view service,
                                                                               std::string_view account) {
    const fs::path path = TRY(item_path(service, account));
    std::lock_guard lock(mutex_);
    int fd;
    do {
        // O_NONBLOCK: a FIFO planted in place of an item must not block the lookup.
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // With O_NOFOLLOW a symbolic link in the item's place fails to open with ELOOP, which becomes
    // kStatusIo, not kStatusItemNotFound.
    if (fd < 0) return std::unexpected(status_of_lookup_error(errno));
    const base::UniqueFd file(fd);
    struct stat st {};
    // Checks the opened descriptor rather than the path, so the answer concerns the very file that
    // is read. A directory or FIFO can be opened read-only and is refused here.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(kStatusIo);
    SecretBytes data;
    std::array<std::uint8_t, 256> buffer;
    KeychainStatus status = kStatusSuccess;
    // Failures leave the loop with break instead of return, so that every way out passes the wipe
    // of the stack buffer, which has held secret bytes.
    for (;;) {
        auto n = base::sys_read(file.get(), buffer);
        if (!n) {
            status = kStatusIo;
            break;
        }
        if (*n == 0) break;
        // An item is a key or a short secret: a longer file is no item of ours.
        if (data.size() + *n > base::kRecordSizeLimit) {
            status = kStatusIo;
            break;
        }
        data.append(std::span<const std::uint8_t>(buffer.data(), *n));
    }
    base::wipe(buffer.data(), buffer.size());
    if (status != kStatusSuccess) return std::unexpected(status);
    return data;
}

KeychainStatus FileKeychain::add_generic_password(std::string_view service, std::string_view account,
                                                  std::span<const std::uint8_t> data) {
    const auto path = item_path(service, account);
    if (!path) return path.error();
    std::lock_guard lock(mutex_);
    switch (const KeychainStatus state = item_state(*path)) {
        case kStatusSuccess:
            return kStatusDuplicateItem;
        case kStatusItemNotFound:
            return write_item(*path, data);
        default:
            return state;
    }
}

KeychainStatus FileKeychain::update_generic_password(std::string_view service, std::string_view account,
                                                     std::span<const std::uint8_t> data) {
    const auto path = item_path(service, account);
    if (!path) return path.error();
    std::lock_guard lock(mutex_);
    // write_item would create a missing file, so the state is checked first to keep an update from
    // adding an item.
    const KeychainStatus state = item_state(*path);
    return state == kStatusSuccess ? write_item(*path, data) : state;
}

KeychainStatus FileKeychain::delete_generic_password(std::string_view service, std::string_view account) {
    const auto path = item_path(service, account);
    if (!path) return path.error();
    std::lock_guard lock(mutex_);
    if (::unlink(path->c_str()) != 0) {
        return status_of_lookup_error(errno);
    }
    // The removal is flushed through the parent folder. If that fails, the file is already
    // unlinked, so kStatusIo here does not mean the item is still there.
    return base::sync_directory(path->parent_path()) ? kStatusSuccess : kStatusIo;
}

Keychain& keychain() {
#if defined(__APPLE__)
    static SecurityKeychain system_keychain;
#else
    // One object, built on the first call, serves the whole process, so all its callers share one
    // mutex.
    static FileKeychain system_keychain;
#endif
    Keychain* replacement = g_replacement.load(std::memory_order_acquire);
    return replacement != nullptr ? *replacement : system_keychain;
}

// The exchange installs the replacement and remembers the one before in a single step. Scopes may
// nest, provided they end in reverse order.
ScopedKeychain::ScopedKeychain(Keychain& replacement) noexcept
    : previous_(g_replacement.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedKeychain::~ScopedKeychain() {
    g_replacement.store(previous_, std::memory_order_release);
}

}  // namespace zvm::os
