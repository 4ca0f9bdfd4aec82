// The Security framework declarations src/os/keychain_macos.cpp uses (SecItem.h, SecBase.h),
// written from Apple's documented signatures for the macOS compile check (scripts/check-macos). A
// Mac build uses the real framework and never sees this file. Availability is declared as Apple
// declares it, so that a deprecated symbol warns here as it does on a Mac.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    errSecSuccess = 0,
    errSecItemNotFound = -25300,
    errSecInteractionNotAllowed = -25308,
};

extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassGenericPassword;
extern const CFStringRef kSecAttrService;
extern const CFStringRef kSecAttrAccount;
extern const CFStringRef kSecReturnData;
extern const CFStringRef kSecMatchLimit;
extern const CFStringRef kSecMatchLimitOne;
extern const CFStringRef kSecValueData;
extern const CFStringRef kSecUseAuthenticationUI;
extern const CFStringRef kSecUseAuthenticationUIFail
    __attribute__((availability(macos, introduced = 10.11, deprecated = 11.0)));

OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result);
OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate);
OSStatus SecItemDelete(CFDictionaryRef query);
CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved);

#ifdef __cplusplus
}
#endif
