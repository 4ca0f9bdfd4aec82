// The CoreFoundation declarations src/os/keychain_macos.cpp uses, written from Apple's documented
// signatures, so that the macOS compile check (scripts/check-macos) can compile it where no Apple
// framework headers exist. A Mac build uses the real framework and never sees this file. Add a
// declaration here only together with its first use, exactly as Apple documents it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Plain C types and prototypes that let code handling strings, byte buffers and dictionaries
// compile; nothing is defined here but one encoding constant. Objects are opaque pointers, made by
// the Create functions and given back through CFRelease. Dictionaries take callback tables that
// decide how keys and values are held and compared.
typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef SInt32 OSStatus;
// Signed, so a size_t length needs a range check before it is converted.
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef UInt32 CFStringEncoding;

// Every object pointer converts to this implicitly; going back takes a cast, which is sound only
// once CFGetTypeID has confirmed the type.
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFDictionary* CFDictionaryRef;
// The pointee is not const, so this passes wherever a CFDictionaryRef is expected, but not the
// reverse.
typedef struct __CFDictionary* CFMutableDictionaryRef;

enum { kCFStringEncodingUTF8 = 0x08000100 };

extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFAllocatorRef kCFAllocatorNull;
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef uintptr_t (*CFDictionaryHashCallBack)(const void* value);
// Member order is the binary layout. Keys that compare equal must also hash equal, or lookups miss
// them.
typedef struct {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
    CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;
typedef struct {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;
// With these tables the dictionary retains what it stores, so the caller still releases its own
// reference.
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

// Must not be given null.
void CFRelease(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);

// The length counts bytes and no terminator is needed; the result is null when the bytes are
// invalid in the encoding.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef theString);
// Leaves out the terminating NUL: 10 UTF-16 units may need 30 bytes of UTF-8, hence a buffer of
// 31.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);

CFTypeID CFDataGetTypeID(void);
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
// The bytes must outlive the object; kCFAllocatorNull as the deallocator leaves freeing them to
// the caller.
CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator);
// Valid only as long as the data object, and not NUL-terminated.
const UInt8* CFDataGetBytePtr(CFDataRef theData);
CFIndex CFDataGetLength(CFDataRef theData);

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);

#ifdef __cplusplus
}
#endif
