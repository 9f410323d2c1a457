#ifndef QUINDAREL_POSIX_F2FS_H
#define QUINDAREL_POSIX_F2FS_H

// What a compressed f2fs file's data takes on disk. f2fs counts a
// compressed cluster at its whole length in st_blocks, so that the blocks
// rule shows none of its saving, and tells the saving only to a process
// that has the file open: a descriptor that only names it is refused.

struct LookedFile;

// The bytes that the file that `file` names takes on disk, in `stored`,
// which holds the bytes its st_blocks counts on entry, where statx marks
// it compressed, it is a regular file of an f2fs volume, the caller may
// read it, and the file system tells what compression saved it; false
// otherwise, and then `stored` is untouched. Only such a file is opened,
// for reading, which its watchers hear, and closed again; nothing is read.
// Every other file costs nothing here.
bool StoredOnF2fs(LookedFile* file, unsigned long long* stored);

#endif
