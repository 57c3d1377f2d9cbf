// TEMPORARY, until the module's file, namespace and format operations are merged: lets the
// monitor link. Every call reports FR_NOT_ENABLED. To be deleted before the branch is final.
#include "filesystem/ombrel.h"

FsResult file_open(FileObject*, const char*, uint8_t) {
    return FR_NOT_ENABLED;
}
FsResult file_read(FileObject*, void*, uint32_t, uint32_t* read) {
    *read = 0;
    return FR_NOT_ENABLED;
}
FsResult file_seek(FileObject*, uint32_t) {
    return FR_NOT_ENABLED;
}
FsResult file_write(FileObject*, const void*, uint32_t, uint32_t* written) {
    *written = 0;
    return FR_NOT_ENABLED;
}
FsResult file_close(FileObject*) {
    return FR_NOT_ENABLED;
}
FsResult fs_unlink(const char*) {
    return FR_NOT_ENABLED;
}
FsResult fs_mkdir(const char*) {
    return FR_NOT_ENABLED;
}
FsResult fs_chmod(const char*, uint8_t, uint8_t) {
    return FR_NOT_ENABLED;
}
FsResult fs_rename(const char*, const char*) {
    return FR_NOT_ENABLED;
}
FsResult fs_format(uint8_t, uint8_t, uint16_t) {
    return FR_NOT_ENABLED;
}
