/*
 * Turns LMDB's C return codes into Result errors and ties each handle to an object, so that an
 * early return at any step still closes the environment or aborts the transaction.
 */
#include "zvm_install/persist/lmdb_env.hpp"

#include "base/fileio.hpp"

namespace zvm::install {

std::unexpected<std::string> lmdb_error(int rc) {
    return fail(::mdb_strerror(rc));
}

Environment::~Environment() {
    if (env_ != nullptr) ::mdb_env_close(env_);
}

Result<Environment> Environment::open(const std::filesystem::path& dir, std::size_t map_size,
                                      unsigned max_databases, unsigned flags) {
    Environment environment;
    // The handle goes straight into the object, whose destructor then closes it if a later step
    // fails; LMDB asks for that even after a failed mdb_env_open.
    if (const int rc = ::mdb_env_create(&environment.env_); rc != 0) return lmdb_error(rc);
    if (const int rc = ::mdb_env_set_mapsize(environment.env_, map_size); rc != 0) return lmdb_error(rc);
    // LMDB accepts this limit only before mdb_env_open.
    if (max_databases != 0) {
        if (const int rc = ::mdb_env_set_maxdbs(environment.env_, max_databases); rc != 0)
            return lmdb_error(rc);
    }
    if (const int rc = ::mdb_env_open(environment.env_, dir.c_str(), flags, kPrivateFileMode); rc != 0) {
        return lmdb_error(rc);
    }
    return environment;
}

Transaction::~Transaction() {
    if (txn_ != nullptr) ::mdb_txn_abort(txn_);
}

Result<Transaction> Transaction::begin(const Environment& env, unsigned flags) {
    Transaction transaction;
    if (const int rc = ::mdb_txn_begin(env.get(), nullptr, flags, &transaction.txn_); rc != 0) {
        return lmdb_error(rc);
    }
    return transaction;
}

Result<void> Transaction::commit() {
    // Emptying txn_ first keeps the destructor from aborting a handle that LMDB has already freed.
    const int rc = ::mdb_txn_commit(std::exchange(txn_, nullptr));  // freed whatever it returns
    if (rc != 0) return lmdb_error(rc);
    return {};
}

}  // namespace zvm::install
