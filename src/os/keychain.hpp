// Generic-password keychain items: find with data, add, update, delete, and the text of a status.
//
// The installer keeps one key in the user's keychain (the vault's key-encryption key). The calls
// below mirror the macOS Security framework's generic-password operations and answer with its
// statuses (OSStatus values) and status texts, so the vault's logic is the same whichever keychain
// sits behind it. Every query names the class generic password implicitly, a service and an account.
//
// `keychain()` is the keychain the system uses. On macOS that is `SecurityKeychain`, the Security
// framework's generic-password items (keychain_macos.cpp). Elsewhere it is `FileKeychain`, a
// file-backed replacement: one folder per user, HOME/Library/Keychains/zvm-generic-passwords (outside the
// product root, so removing the product's files never removes the key that unlocks them), mode 0700, and one
// file per item, mode 0600, written atomically and flushed. The item's file name is the SHA-256 of
// its service and account in hexadecimal, so no service or account text can reach outside the folder;
// the file holds the item's data bytes and nothing else. The folder follows HOME at every call.
//
// Tests replace the keychain with `ScopedKeychain` to force any status through the real callers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace zvm::os {

// An OSStatus of the Security framework.
using KeychainStatus = std::int32_t;

inline constexpr KeychainStatus kStatusSuccess = 0;                     // errSecSuccess
inline constexpr KeychainStatus kStatusIo = -36;                        // errSecIO
inline constexpr KeychainStatus kStatusParam = -50;                     // errSecParam
inline constexpr KeychainStatus kStatusUserCanceled = -128;             // errSecUserCanceled
inline constexpr KeychainStatus kStatusInvalidOwnerEdit = -25244;       // errSecInvalidOwnerEdit
inline constexpr KeychainStatus kStatusNotAvailable = -25291;           // errSecNotAvailable
inline constexpr KeychainStatus kStatusDuplicateItem = -25299;          // errSecDuplicateItem
inline constexpr KeychainStatus kStatusItemNotFound = -25300;           // errSecItemNotFound
inline constexpr KeychainStatus kStatusInteractionNotAllowed = -25308;  // errSecInteractionNotAllowed
// A POSIX error as an OSStatus: this base plus the error number (kPOSIXErrorBase of the Carbon
// error codes); its text is the operating system's for that error ("No space left on device").
inline constexpr KeychainStatus kStatusPosixErrorBase = 100000;
inline constexpr int kMaxPosixErrorNumber = 256;  // above every error number of Linux and macOS
[[nodiscard]] constexpr KeychainStatus posix_error_status(int error_number) noexcept {
    return kStatusPosixErrorBase + error_number;
}

// The texts the Security framework gives for these statuses (SecCopyErrorMessageString).
inline constexpr std::string_view kStatusTextSuccess = "No error.";
inline constexpr std::string_view kStatusTextIo = "I/O error.";
inline constexpr std::string_view kStatusTextParam =
    "One or more parameters passed to a function were not valid.";
inline constexpr std::string_view kStatusTextUserCanceled = "User canceled the operation.";
inline constexpr std::string_view kStatusTextInvalidOwnerEdit =
    "Invalid attempt to change the owner of this item.";
inline constexpr std::string_view kStatusTextNotAvailable =
    "No keychain is available. You may need to restart your computer.";
inline constexpr std::string_view kStatusTextDuplicateItem =
    "The specified item already exists in the keychain.";
inline constexpr std::string_view kStatusTextItemNotFound =
    "The specified item could not be found in the keychain.";
inline constexpr std::string_view kStatusTextInteractionNotAllowed = "User interaction is not allowed.";

// The platform's message for a status; the operating system's text for a POSIX error status;
// "error code N" (N in decimal) for a status it has none for.
[[nodiscard]] std::string keychain_status_text(KeychainStatus status);

// The four generic-password operations. Implementations are safe to call from several threads.
class Keychain {
public:
    virtual ~Keychain() = default;

    // The item's data. Errors: kStatusItemNotFound when there is no such item; any other status the
    // keychain reports (kStatusUserCanceled when the user refused access, ...).
    [[nodiscard]] virtual std::expected<base::SecretBytes, KeychainStatus> find_generic_password(
        std::string_view service, std::string_view account) = 0;

    // Adds an item. kStatusDuplicateItem when one with that service and account exists (its data is
    // left as it was).
    [[nodiscard]] virtual KeychainStatus add_generic_password(std::string_view service,
                                                              std::string_view account,
                                                              std::span<const std::uint8_t> data) = 0;

    // Replaces the data of an existing item. kStatusItemNotFound when there is none.
    [[nodiscard]] virtual KeychainStatus update_generic_password(std::string_view service,
                                                                 std::string_view account,
                                                                 std::span<const std::uint8_t> data) = 0;

    // Deletes an item: kStatusSuccess, kStatusItemNotFound, kStatusInvalidOwnerEdit (the caller may
    // not edit it), or another status.
    [[nodiscard]] virtual KeychainStatus delete_generic_password(std::string_view service,
                                                                 std::string_view account) = 0;

    // The message for a status, as keychain_status_text gives it.
    [[nodiscard]] virtual std::string status_text(KeychainStatus status) const {
        return keychain_status_text(status);
    }
};

// The file-backed keychain (see the top of this header). Statuses besides those of the interface:
// kStatusNotAvailable when HOME is not set; the POSIX error status of a failed write of an item (a
// full disk shows as "No space left on device"); kStatusIo when another file operation fails.
class FileKeychain final : public Keychain {
public:
    // HOME/Library/Keychains/zvm-generic-passwords. Errors: "HOME is not set".
    [[nodiscard]] static base::Result<std::filesystem::path> directory();
    // The file of one item inside the folder.
    [[nodiscard]] static std::string item_file_name(std::string_view service, std::string_view account);

    [[nodiscard]] std::expected<base::SecretBytes, KeychainStatus> find_generic_password(
        std::string_view service, std::string_view account) override;
    [[nodiscard]] KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                                      std::span<const std::uint8_t> data) override;
    [[nodiscard]] KeychainStatus update_generic_password(std::string_view service, std::string_view account,
                                                         std::span<const std::uint8_t> data) override;
    [[nodiscard]] KeychainStatus delete_generic_password(std::string_view service,
                                                         std::string_view account) override;

private:
    // Serialises check-then-write sequences (add) within this process; nothing guards the folder
    // against a second process, as nothing guards the macOS keychain item against one.
    std::mutex mutex_;
};

#if defined(__APPLE__)
// The user's macOS keychain through the Security framework (SecItemCopyMatching, SecItemAdd,
// SecItemUpdate, SecItemDelete on kSecClassGenericPassword items), answering with its own statuses;
// status texts come from SecCopyErrorMessageString. Service and account texts that are not UTF-8 are
// kStatusParam.
class SecurityKeychain final : public Keychain {
public:
    [[nodiscard]] std::expected<base::SecretBytes, KeychainStatus> find_generic_password(
        std::string_view service, std::string_view account) override;
    [[nodiscard]] KeychainStatus add_generic_password(std::string_view service, std::string_view account,
                                                      std::span<const std::uint8_t> data) override;
    [[nodiscard]] KeychainStatus update_generic_password(std::string_view service, std::string_view account,
                                                         std::span<const std::uint8_t> data) override;
    [[nodiscard]] KeychainStatus delete_generic_password(std::string_view service,
                                                         std::string_view account) override;
    [[nodiscard]] std::string status_text(KeychainStatus status) const override;
};
#endif

// The keychain the system uses: the process's SecurityKeychain (macOS) or FileKeychain, or the
// replacement a ScopedKeychain has installed.
[[nodiscard]] Keychain& keychain();

// Makes keychain() return `replacement` for the life of the object (tests), then restores the one
// before. Not for concurrent use with callers of keychain() on other threads.
class ScopedKeychain {
public:
    explicit ScopedKeychain(Keychain& replacement) noexcept;
    ~ScopedKeychain();
    ScopedKeychain(const ScopedKeychain&) = delete;
    ScopedKeychain& operator=(const ScopedKeychain&) = delete;

private:
    Keychain* previous_;
};

}  // namespace zvm::os
