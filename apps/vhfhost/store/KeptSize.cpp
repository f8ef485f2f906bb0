#include "apps/vhfhost/store/KeptSize.h"

#include <sqlite3.h>

#include <array>
#include <mutex>

namespace vhfhost {
namespace {

// The default VFS's file methods with xTruncate replaced; `base` is the method table
// SQLite's own open gave the file. The replaced table comes first, so that a file's
// pMethods leads back to its base.
struct KeptMethods {
    sqlite3_io_methods methods;
    const sqlite3_io_methods* base;
};

// One table for each kind of file the default VFS opens (one on Linux). Trivially
// destructible: files may still be open while the program's statics are destroyed.
constexpr std::size_t kKinds = 4;
std::array<KeptMethods, kKinds> g_kinds{};
std::size_t g_kindCount = 0;
std::mutex g_kindsMutex;

sqlite3_vfs g_vfs{};
sqlite3_vfs* g_base = nullptr;

int KeptTruncate(sqlite3_file* file, sqlite3_int64 size) {
    const auto* kept = reinterpret_cast<const KeptMethods*>(file->pMethods);
    sqlite3_int64 now = 0;
    // A file cut to nothing is one whose first transaction was rolled back: it goes back
    // to empty. Otherwise the bytes past `size` are pages the file does not use yet.
    if (size > 0 && kept->base->xFileSize(file, &now) == SQLITE_OK && size < now) {
        return SQLITE_OK;
    }
    return kept->base->xTruncate(file, size);
}

const sqlite3_io_methods* Kept(const sqlite3_io_methods* base) {
    std::scoped_lock lock(g_kindsMutex);
    for (std::size_t i = 0; i < g_kindCount; ++i) {
        if (g_kinds[i].base == base) {
            return &g_kinds[i].methods;
        }
    }
    if (g_kindCount == kKinds || base->xTruncate == nullptr || base->xFileSize == nullptr) {
        return base;
    }
    KeptMethods& kept = g_kinds[g_kindCount++];
    kept.methods = *base;
    kept.methods.xTruncate = &KeptTruncate;
    kept.base = base;
    return &kept.methods;
}

int KeptOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    const int rc = g_base->xOpen(g_base, name, file, flags, outFlags);
    // Only the store file itself: its log and the log's index are cut as SQLite cuts them.
    if (rc == SQLITE_OK && file->pMethods != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
        file->pMethods = Kept(file->pMethods);
    }
    return rc;
}

}  // namespace

const char* KeptSizeVfs() {
    static const char* const name = []() -> const char* {
        g_base = sqlite3_vfs_find(nullptr);
        if (g_base == nullptr) {
            return nullptr;
        }
        // The rest of the default VFS as it is, its own data with it (its open finds
        // the file's locking through it).
        g_vfs = *g_base;
        g_vfs.pNext = nullptr;
        g_vfs.zName = "vhfhost-kept-size";
        g_vfs.xOpen = &KeptOpen;
        return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK ? g_vfs.zName : nullptr;
    }();
    return name;
}

}  // namespace vhfhost
