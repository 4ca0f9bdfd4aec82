# OpenSSL's libcrypto, libsodium and LMDB from static archives (option ZVM_STATIC_LIBRARIES), for a
# release that loads nothing but what macOS ships. Fills the interface libraries zvm_sodium and
# zvm_lmdb and finds OpenSSL::Crypto as static.
#
# Where the archives are: ZVM_STATIC_PREFIX when set (one prefix holding all three, e.g. a folder the
# libraries were built into); otherwise, on macOS, the Homebrew kegs openssl@3, libsodium and lmdb
# (`brew --prefix KEG`), which hold both the .dylib and the .a of each; otherwise the system's folders.

set(zvm_static_prefixes "")
if(ZVM_STATIC_PREFIX)
  list(APPEND zvm_static_prefixes "${ZVM_STATIC_PREFIX}")
elseif(APPLE)
  find_program(ZVM_BREW brew)
  if(ZVM_BREW)
    foreach(keg openssl@3 libsodium lmdb)
      execute_process(COMMAND "${ZVM_BREW}" --prefix "${keg}" OUTPUT_VARIABLE keg_prefix
                      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE brew_status ERROR_QUIET)
      if(brew_status EQUAL 0 AND IS_DIRECTORY "${keg_prefix}")
        list(APPEND zvm_static_prefixes "${keg_prefix}")
      endif()
    endforeach()
  endif()
endif()

# OpenSSL: FindOpenSSL takes the archive, and the system libraries it needs, when asked.
set(OPENSSL_USE_STATIC_LIBS TRUE)
foreach(prefix IN LISTS zvm_static_prefixes)
  if(EXISTS "${prefix}/include/openssl/crypto.h")
    set(OPENSSL_ROOT_DIR "${prefix}")
    break()
  endif()
endforeach()
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

# The archive and header folder of one library, from the prefixes first; a shared library found
# instead would defeat the option, so only the .a name is searched.
function(zvm_static_library target archive header)
  string(MAKE_C_IDENTIFIER "${archive}" id)
  find_library(ZVM_STATIC_${id} NAMES "${archive}" HINTS ${zvm_static_prefixes} PATH_SUFFIXES lib
               NO_CACHE REQUIRED)
  find_path(ZVM_STATIC_${id}_INCLUDE "${header}" HINTS ${zvm_static_prefixes} PATH_SUFFIXES include
            NO_CACHE REQUIRED)
  message(STATUS "Static ${archive}: ${ZVM_STATIC_${id}}")
  target_link_libraries(${target} INTERFACE "${ZVM_STATIC_${id}}")
  target_include_directories(${target} SYSTEM INTERFACE "${ZVM_STATIC_${id}_INCLUDE}")
endfunction()

zvm_static_library(zvm_sodium libsodium.a sodium.h)
zvm_static_library(zvm_lmdb liblmdb.a lmdb.h)
# LMDB's locks are POSIX threads'.
target_link_libraries(zvm_lmdb INTERFACE Threads::Threads)
