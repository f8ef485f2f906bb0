#pragma once
// The file system layer (an SQLite VFS) the store's connections open their file with: the
// default one, except that a store file is never cut shorter than it is. A checkpoint
// that has moved the whole log into the file cuts the file to the pages the store holds,
// and one on another connection can do that between the writer growing the file for its
// commit (Store::Reserve) and the commit: the log then holds pages past the file's end,
// and on a full disk no checkpoint can write them nor anything else be committed again.
// Kept at its size, the file holds every page the log holds (the store never gives pages
// back to the disk: deleted rows leave theirs to the next).

namespace vhfhost {

// The VFS's name for sqlite3_open_v2, registered on the first call; null (the default
// VFS) when it cannot be.
const char* KeptSizeVfs();

}  // namespace vhfhost
