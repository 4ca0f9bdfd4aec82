#include "zvm_install/persist/blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "base/bytes.hpp"
#include "base/fileio.hpp"
#include "base/os_error.hpp"
#include "base/record_read.hpp"
#include "base/sha256.hpp"
#include "base/temporary_file.hpp"
#include "zvm_install/foundation/crypto.hpp"
#include "zvm_install/foundation/identity.hpp"
#include "zvm_install/foundation/paths.hpp"
#include "zvm_install/persist/persist.hpp"

namespace zvm::install {
namespace {

namespace fs = std::filesystem;

// Whether a file can be renamed to `path`: nothing there, or anything but a folder (a rename
// replaces a file or a link, never a folder). Asked before a record goes into the log, so that the
// log never announces bytes that then cannot be put in place. Errors: the operating system's text
// (EISDIR's for a folder).
Result<void> require_renamable_to(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return base::fail_errno();
    }
    if (S_ISDIR(st.st_mode)) return fail(base::os_error_text(EISDIR));
    return {};
}

constexpr std::string_view kBlobAadPrefix = "persist-blob";

std::string_view class_text(BlobClass blob_class) {
    switch (blob_class) {
        case BlobClass::bytes:
            return kBlobClassBytes;
        case BlobClass::feature:
            return kBlobClassFeature;
    }
    return kBlobClassBytes;
}

// Whether a regular file at `path` already holds the bytes of `digest`. It is opened as a record is
// (base::open_record): a link, FIFO, device or folder planted there is never followed, waited on or
// read, and counts as not holding them.
Result<bool> holds_bytes(const fs::path& path, std::string_view digest) {
    const auto fd = open_record(path);
    if (!fd) return false;
    return TRY(sha256_fd(fd->get())) == digest;
}

Result<void> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return fail_errno();
    return {};
}

// Copies the bytes of `source` into a new file `target` (0600), flushed. Removes the new file when
// the copy fails.
Result<void> copy_file_contents(const fs::path& source, const fs::path& target) {
    UniqueFd in = TRY(sys_open(source.c_str(), O_RDONLY));
    UniqueFd out = TRY(sys_open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, kPrivateFileMode));
    auto copy = [&]() -> Result<void> {
        TRY(sys_fchmod(out.get(), kPrivateFileMode));
        std::vector<std::uint8_t> buffer(kFileDigestBufferSize);
        for (;;) {
            const std::size_t n = TRY(sys_read(in.get(), buffer));
            if (n == 0) break;
            TRY(write_all(out.get(), std::span(buffer).first(n)));
        }
        TRY(sys_fsync(out.get()));
        return out.close();
    };
    if (auto copied = copy(); !copied) {
        ::unlink(target.c_str());
        return copied;
    }
    return {};
}

// The checks a file put into the store passes first, in this order, and the blob's path.
Result<fs::path> blob_path_for_file(const fs::path& root, std::string_view blob_id, const fs::path& source) {
    if (!is_regular_file_at(source)) return fail(std::string(kBlobFileMissing));
    TRY(parse_blob_id(blob_id));
    return blob_path(root, fs::path(blob_id));
}

}  // namespace

fs::path blob_staging_root(const fs::path& persist_root) {
    return blobs_root(persist_root) / kBlobStagingFolder;
}

Result<fs::path> ensure_blob_staging(const fs::path& persist_root) {
    fs::path staging = blob_staging_root(persist_root);
    struct stat st {};
    if (::lstat(staging.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return staging;
        TRY(remove_file(staging));
    } else if (errno != ENOENT) {
        return fail_errno();
    }
    TRY(create_private_dirs(staging.parent_path()));
    TRY(create_private_dirs(staging));
    return staging;
}

Result<Uuid> parse_blob_id(std::string_view text) {
    auto id = Uuid::parse(text);
    if (!id || id->version() != 7) return fail(std::string(kBlobIdNotV7));
    return *id;
}

Result<std::string> local_file_url(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return fail(error.message());
    return "file://" + absolute.native();
}

std::vector<std::uint8_t> blob_file_aad(std::string_view blob_id) {
    std::vector<std::uint8_t> aad(kBlobAadPrefix.size() + 1 + blob_id.size(), 0);
    std::memcpy(aad.data(), kBlobAadPrefix.data(), kBlobAadPrefix.size());
    if (!blob_id.empty()) std::memcpy(aad.data() + kBlobAadPrefix.size() + 1, blob_id.data(), blob_id.size());
    return aad;
}

Result<void> link_or_copy_file(const fs::path& source, const fs::path& target, HardLinkFunction hard_link) {
    TRY(create_private_dirs(target.parent_path()));
    struct stat target_stat {};
    if (::lstat(target.c_str(), &target_stat) == 0) {
        struct stat source_stat {};
        struct stat followed {};
        if (::stat(source.c_str(), &source_stat) == 0 && ::stat(target.c_str(), &followed) == 0 &&
            source_stat.st_dev == followed.st_dev && source_stat.st_ino == followed.st_ino) {
            return {};
        }
        TRY(remove_file(target));
    }
    if ((hard_link != nullptr ? hard_link : ::link)(source.c_str(), target.c_str()) != 0) {
        if (errno != EXDEV) return fail_errno();
        TRY(copy_file_contents(source, target));
    }
    TRY(sys_chmod(target.c_str(), kPrivateFileMode));
    return sync_directory(target.parent_path());
}

Result<BlobRecord> Persist::put_blob_with_id(std::string_view blob_id, std::span<const std::uint8_t> bytes,
                                             BlobClass blob_class, BlobEncryption encryption) const {
    if (bytes.empty()) return fail(std::string(kBlobBytesRequired));
    TRY(parse_blob_id(blob_id));
    const fs::path path = TRY(blob_path(root_, fs::path(blob_id)));

    BlobRecord record;
    record.blob_id = blob_id;
    record.blob_class = class_text(blob_class);
    record.url = TRY(local_file_url(path));
    record.encrypted = encryption == BlobEncryption::encrypted;
    record.sha256 = sha256_hex(bytes);

    // The new bytes wait under a fresh name until their record is in the log: until then the file in
    // place keeps what the latest record announces.
    TRY(create_private_dirs(path.parent_path()));
    const fs::path staging = TRY(ensure_blob_staging(root_));
    TemporaryFile fresh = TRY(TemporaryFile::create(staging, blob_id, kPrivateFileMode));
    if (record.encrypted) {
        EncryptedPair sealed = TRY(encrypt(key_, blob_file_aad(blob_id), bytes));
        const std::string envelope = TRY(IdentityEnvelope::seal(std::move(sealed)).to_json());
        TRY(fresh.write(byte_view(envelope)));
    } else {
        TRY(fresh.write(bytes));
    }
    TRY(sys_fsync(fresh.fd()));
    TRY(require_renamable_to(path));
    TRY(append_blob_record(record));
    TRY(fresh.commit_to(path));
    return record;
}

Result<BlobRecord> Persist::put_blob_from_path(std::string_view blob_id, const fs::path& source,
                                               BlobClass blob_class) const {
    const fs::path path = TRY(blob_path_for_file(root_, blob_id, source));
    return link_blob_file(blob_id, source, path, blob_class, TRY(sha256_file(source)));
}

Result<BlobRecord> Persist::put_hashed_blob_from_path(std::string_view blob_id, const fs::path& source,
                                                      BlobClass blob_class, std::string_view digest) const {
    const fs::path path = TRY(blob_path_for_file(root_, blob_id, source));
    return link_blob_file(blob_id, source, path, blob_class, digest);
}

Result<BlobRecord> Persist::link_blob_file(std::string_view blob_id, const fs::path& source,
                                           const fs::path& path, BlobClass blob_class,
                                           std::string_view digest) const {
    // Already recorded: the log says what the blob must hold; at most its file is put back.
    if (std::optional<BlobRecord> recorded = TRY(find_blob_record(blob_id))) {
        if (recorded->sha256 != digest) return fail(std::string(kBlobBytesMismatch));
        // A file that lost its bytes (gone, or other bytes in their place) gets them back.
        if (!TRY(holds_bytes(path, digest))) TRY(link_or_copy_file(source, path));
        return std::move(*recorded);
    }

    TRY(create_private_dirs(path.parent_path()));
    // A file that already holds these bytes stays; link_or_copy_file replaces anything else.
    if (!TRY(holds_bytes(path, digest))) TRY(link_or_copy_file(source, path));

    BlobRecord record;
    record.blob_id = blob_id;
    record.blob_class = class_text(blob_class);
    record.url = TRY(local_file_url(path));
    record.encrypted = false;
    record.sha256 = digest;
    TRY(append_blob_record(record));
    return record;
}

Result<std::vector<BlobRecord>> Persist::blob_records() const {
    std::map<std::string, BlobRecord> latest;  // ordered by blob id bytes
    TRY(visit_payloads([&latest](LtrPayload& payload) {
        auto* record = std::get_if<BlobRecord>(&payload);
        if (record == nullptr || !parse_blob_id(record->blob_id) ||
            (record->blob_class != kBlobClassBytes && record->blob_class != kBlobClassFeature)) {
            return;
        }
        std::string id = record->blob_id;
        latest.insert_or_assign(std::move(id), std::move(*record));
    }));
    std::vector<BlobRecord> records;
    records.reserve(latest.size());
    for (auto& [id, record] : latest) records.push_back(std::move(record));
    return records;
}

}  // namespace zvm::install
