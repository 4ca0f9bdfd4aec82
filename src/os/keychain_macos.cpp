// The keychain of macOS: generic-password items of the Security framework (SecItem*), behind the
// same interface as the file keychain. Built on Apple platforms only; written against the
// documented SecItem API (Security/SecItem.h) and not compiled on the Linux build machines.
#if defined(__APPLE__)

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <limits>
#include <string>
#include <utility>

#include "os/keychain.hpp"

namespace zvm::os {
namespace {

// Owns one Core Foundation reference (the Create/Copy rule) and releases it.
template <class Ref>
class CfOwned {
public:
    explicit CfOwned(Ref ref = nullptr) noexcept : ref_(ref) {}
    ~CfOwned() {
        if (ref_ != nullptr) CFRelease(ref_);
    }
    CfOwned(const CfOwned&) = delete;
    CfOwned& operator=(const CfOwned&) = delete;
    CfOwned(CfOwned&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    CfOwned& operator=(CfOwned&&) = delete;
    [[nodiscard]] Ref get() const noexcept { return ref_; }
    Ref* out() noexcept { return &ref_; }

private:
    Ref ref_;
};

CfOwned<CFStringRef> cf_text(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<CFIndex>::max()))
        return CfOwned<CFStringRef>();
    return CfOwned<CFStringRef>(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

// A CFData over the caller's bytes, not a copy of them: the secret stays only in the caller's buffer,
// which wipes itself, instead of in a Core Foundation allocation that is freed unwiped. The result
// must be released before the caller's buffer goes away.
CfOwned<CFDataRef> cf_data_borrowing(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<CFIndex>::max()))
        return CfOwned<CFDataRef>();
    return CfOwned<CFDataRef>(CFDataCreateWithBytesNoCopy(
        kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()), kCFAllocatorNull));
}

// A mutable query naming one generic-password item: class, service and account. Null when the texts
// are not UTF-8 or memory runs out.
CfOwned<CFMutableDictionaryRef> item_query(std::string_view service, std::string_view account) {
    const CfOwned<CFStringRef> service_ref = cf_text(service);
    const CfOwned<CFStringRef> account_ref = cf_text(account);
    if (service_ref.get() == nullptr || account_ref.get() == nullptr)
        return CfOwned<CFMutableDictionaryRef>();
    CfOwned<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (query.get() == nullptr) return query;
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrService, service_ref.get());
    CFDictionarySetValue(query.get(), kSecAttrAccount, account_ref.get());
    return query;
}

}  // namespace

std::expected<base::SecretBytes, KeychainStatus> SecurityKeychain::find_generic_password(
    std::string_view service, std::string_view account) {
    const CfOwned<CFMutableDictionaryRef> query = item_query(service, account);
    if (query.get() == nullptr) return std::unexpected(kStatusParam);
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    // The platform service runs with nobody to answer a dialog: where reading the item would need
    // the user, the read fails with errSecInteractionNotAllowed instead of waiting for ever. The
    // replacement Apple names (an LAContext with interactionNotAllowed) is Objective-C only.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    CFDictionarySetValue(query.get(), kSecUseAuthenticationUI, kSecUseAuthenticationUIFail);
#pragma clang diagnostic pop
    CfOwned<CFTypeRef> result;
    const OSStatus status = SecItemCopyMatching(query.get(), result.out());
    if (status != errSecSuccess) return std::unexpected(status);
    if (result.get() == nullptr || CFGetTypeID(result.get()) != CFDataGetTypeID()) {
        return std::unexpected(kStatusIo);
    }
    const auto data = static_cast<CFDataRef>(result.get());
    return base::SecretBytes(std::span<const std::uint8_t>(CFDataGetBytePtr(data),
                                                           static_cast<std::size_t>(CFDataGetLength(data))));
}

KeychainStatus SecurityKeychain::add_generic_password(std::string_view service, std::string_view account,
                                                      std::span<const std::uint8_t> data) {
    const CfOwned<CFMutableDictionaryRef> attributes = item_query(service, account);
    const CfOwned<CFDataRef> value = cf_data_borrowing(data);
    if (attributes.get() == nullptr || value.get() == nullptr) return kStatusParam;
    CFDictionarySetValue(attributes.get(), kSecValueData, value.get());
    return SecItemAdd(attributes.get(), nullptr);
}

KeychainStatus SecurityKeychain::update_generic_password(std::string_view service, std::string_view account,
                                                         std::span<const std::uint8_t> data) {
    const CfOwned<CFMutableDictionaryRef> query = item_query(service, account);
    const CfOwned<CFDataRef> value = cf_data_borrowing(data);
    if (query.get() == nullptr || value.get() == nullptr) return kStatusParam;
    const CfOwned<CFMutableDictionaryRef> changes(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (changes.get() == nullptr) return kStatusParam;
    CFDictionarySetValue(changes.get(), kSecValueData, value.get());
    return SecItemUpdate(query.get(), changes.get());
}

KeychainStatus SecurityKeychain::delete_generic_password(std::string_view service, std::string_view account) {
    const CfOwned<CFMutableDictionaryRef> query = item_query(service, account);
    if (query.get() == nullptr) return kStatusParam;
    return SecItemDelete(query.get());
}

std::string SecurityKeychain::status_text(KeychainStatus status) const {
    const CfOwned<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
    if (message.get() == nullptr) return keychain_status_text(status);
    const CFIndex length = CFStringGetLength(message.get());
    const CFIndex capacity = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
    std::string text(static_cast<std::size_t>(capacity), '\0');
    if (!CFStringGetCString(message.get(), text.data(), capacity, kCFStringEncodingUTF8)) {
        return keychain_status_text(status);
    }
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

}  // namespace zvm::os

#endif  // __APPLE__
