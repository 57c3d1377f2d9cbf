// Reading, writing and positioning open files. Whole sectors at a sector boundary move straight
// between the caller's memory and the card, a run per cluster; partial sectors go through the
// file's own buffer. The window only serves the FAT look-ups at cluster boundaries.
#include <cstring>

#include "card/card.h"
#include "filesystem/mount.h"
#include "filesystem/ombrel.h"
#include "filesystem/window.h"

namespace {

// Failed: the chain is broken, or a card transfer failed.
enum class Step : uint8_t { Moved, VolumeFull, Failed };

// The cluster after current_cluster in a chain that is only read. Inside a run noted at the last
// FAT look-up it is the next cluster, and no FAT sector is read: the window keeps whatever
// another file (the other side of a copy) loaded. A look-up notes how far the chain then runs on
// within the FAT sector it loaded. A freed chain (its links may be gone) drops the note.
uint32_t follow_chain(FileObject* file) {
    Volume* volume = file->volume;
    if (file->chain_run != 0 && file->chain_frees == volume->chain_frees) {
        --file->chain_run;
        return file->current_cluster + 1;
    }
    const uint32_t next = fs_fat_read(volume, file->current_cluster);
    file->chain_run = 0;
    if (fs_cluster_valid(volume, next)) {
        const uint32_t run = fs_chain_run(volume, next);
        file->chain_run = static_cast<uint16_t>(run < 0xFFFF ? run : 0xFFFF);
        file->chain_frees = volume->chain_frees;
    }
    return next;
}

// The step onto the next sector at a sector boundary, shared by reading and writing. Entering a
// new cluster follows the FAT when reading; when writing it also allocates at the chain's end
// (`extend`). Only valid clusters reach start_cluster and current_cluster.
Step step_sector(FileObject* file, bool extend, uint32_t* next_sector) {
    Volume* volume = file->volume;
    if (--file->sectors_left != 0) {
        *next_sector = file->current_sector + 1;
        return Step::Moved;
    }
    uint32_t cluster;
    if (file->fptr == 0) {
        cluster = file->start_cluster;
        if (cluster == 0 && extend) {
            cluster = fs_chain_extend(volume, 0);
            if (fs_cluster_valid(volume, cluster)) {
                file->start_cluster = cluster;
            }
        }
    } else if (extend) {
        cluster = fs_chain_extend(volume, file->current_cluster);
    } else {
        cluster = follow_chain(file);
    }
    if (extend) {
        file->chain_run = 0; // the run was noted for reading; a write follows the FAT itself
    }
    if (cluster == 0 && extend) {
        // A later write at this position tries to enter a new cluster again.
        file->sectors_left = 1;
        return Step::VolumeFull;
    }
    if (!fs_cluster_valid(volume, cluster)) {
        return Step::Failed;
    }
    file->current_cluster = cluster;
    *next_sector = fs_cluster_sector(volume, cluster);
    file->sectors_left = volume->cluster_size;
    return Step::Moved;
}

FsResult fail(FileObject* file) {
    file->flags |= FILE_ERROR;
    return FR_RW_ERROR;
}

// Writes a dirty buffer back to the sector it holds.
bool flush_buffer(FileObject* file) {
    if (!(file->flags & FILE_BUFFER_DIRTY)) {
        return true;
    }
    if (card_write(file->volume->drive_number, file->buffer, file->current_sector, 1) != DR_OK) {
        return false;
    }
    file->flags = static_cast<uint8_t>(file->flags & ~FILE_BUFFER_DIRTY);
    return true;
}

// Whole sectors wanted from the sector just entered on, limited to the rest of the cluster.
uint8_t run_length(const FileObject* file, uint32_t count) {
    uint32_t k = count / FS_SECTOR_SIZE;
    if (k > file->sectors_left) {
        k = file->sectors_left;
    }
    return static_cast<uint8_t>(k);
}

// The next piece of a transfer at the file position: a run of whole sectors that moves straight
// between the caller's memory and the card, or a part of one sector through the file's buffer.
struct Piece {
    uint32_t offset; // in the sector at the file position
    uint32_t bytes;
    uint8_t run; // whole sectors from current_sector on; 0 = through the buffer
    bool fresh;  // through the buffer, whose sector was just entered: not loaded yet
};

// Plans the piece that moves up to `count` bytes at the file position, shared by reading and
// writing (`extend`). At a sector boundary it first steps onto the next sector and writes a dirty
// buffer back; current_sector is then the sector entered. A failed write-back is Step::Failed.
Step begin_piece(FileObject* file, bool extend, uint32_t count, Piece* piece) {
    piece->offset = file->fptr % FS_SECTOR_SIZE;
    piece->run = 0;
    piece->fresh = false;
    if (piece->offset == 0) {
        uint32_t next = 0;
        const Step step = step_sector(file, extend, &next);
        if (step != Step::Moved) {
            return step;
        }
        if (!flush_buffer(file)) {
            return Step::Failed;
        }
        file->current_sector = next;
        piece->run = run_length(file, count);
        if (piece->run != 0) {
            piece->bytes = piece->run * FS_SECTOR_SIZE;
            return Step::Moved;
        }
        piece->fresh = true;
    }
    piece->bytes = FS_SECTOR_SIZE - piece->offset;
    if (piece->bytes > count) {
        piece->bytes = count;
    }
    return Step::Moved;
}

// Accounts for a piece once its bytes have moved. After a run the position fields name the run's
// last sector.
void end_piece(FileObject* file, const Piece& piece, uint32_t* moved, uint32_t* count) {
    if (piece.run != 0) {
        file->sectors_left = static_cast<uint8_t>(file->sectors_left - piece.run + 1);
        file->current_sector += piece.run - 1u;
    }
    file->fptr += piece.bytes;
    *moved += piece.bytes;
    *count -= piece.bytes;
}

// What every read and write checks first: a valid object, no earlier error, and `mode` access.
FsResult transfer_check(const FileObject* file, uint8_t mode) {
    const FsResult checked = fs_object_check(file->volume, file->mount_id);
    if (checked != FR_OK) {
        return checked;
    }
    if (file->flags & FILE_ERROR) {
        return FR_RW_ERROR;
    }
    if (!(file->flags & mode)) {
        return FR_DENIED;
    }
    return FR_OK;
}

FsResult write_pieces(FileObject* file, const uint8_t* source, uint32_t count, uint32_t* written) {
    const uint8_t drive = file->volume->drive_number;
    while (count != 0) {
        Piece piece{};
        const Step step = begin_piece(file, true, count, &piece);
        if (step == Step::VolumeFull) {
            return FR_OK;
        }
        if (step != Step::Moved) {
            return fail(file);
        }
        if (piece.run != 0) {
            if (card_write(drive, source, file->current_sector, piece.run) != DR_OK) {
                return fail(file);
            }
        } else {
            if (piece.fresh) {
                if (file->fptr < file->file_size) {
                    // The sector holds file data beyond this piece, which must survive.
                    if (card_read(drive, file->buffer, file->current_sector, 1) != DR_OK) {
                        return fail(file);
                    }
                } else {
                    // Past the end: what the piece leaves uncovered goes to the card as zeros,
                    // never as bytes of some earlier sector.
                    std::memset(file->buffer, 0, sizeof(file->buffer));
                }
            }
            std::memcpy(file->buffer + piece.offset, source, piece.bytes);
            file->flags |= FILE_BUFFER_DIRTY;
        }
        end_piece(file, piece, written, &count);
        source += piece.bytes;
    }
    return FR_OK;
}

} // namespace

FsResult file_read(FileObject* file, void* destination, uint32_t count, uint32_t* read) {
    *read = 0;
    const FsResult checked = transfer_check(file, MODE_READ);
    if (checked != FR_OK) {
        return checked;
    }
    const uint32_t left = file->fptr < file->file_size ? file->file_size - file->fptr : 0;
    if (count > left) {
        count = left;
    }
    const uint8_t drive = file->volume->drive_number;
    uint8_t* out = static_cast<uint8_t*>(destination);
    while (count != 0) {
        Piece piece{};
        if (begin_piece(file, false, count, &piece) != Step::Moved) {
            return fail(file);
        }
        if (piece.run != 0) {
            if (card_read(drive, out, file->current_sector, piece.run) != DR_OK) {
                return fail(file);
            }
        } else {
            if (piece.fresh && card_read(drive, file->buffer, file->current_sector, 1) != DR_OK) {
                return fail(file);
            }
            std::memcpy(out, file->buffer + piece.offset, piece.bytes);
        }
        end_piece(file, piece, read, &count);
        out += piece.bytes;
    }
    return FR_OK;
}

FsResult file_write(FileObject* file, const void* source, uint32_t count, uint32_t* written) {
    *written = 0;
    const FsResult checked = transfer_check(file, MODE_WRITE);
    if (checked != FR_OK) {
        return checked;
    }
    if (file->file_size + count < file->file_size) {
        return FR_OK; // the file would pass 4 GiB - 1
    }
    const FsResult result = write_pieces(file, static_cast<const uint8_t*>(source), count, written);
    // Also after an error: what was written, and the clusters it took, reach the entry.
    if (file->fptr > file->file_size) {
        file->file_size = file->fptr;
    }
    file->flags |= FILE_MODIFIED;
    return result;
}

FsResult file_seek(FileObject* file, uint32_t offset) {
    const FsResult checked = fs_object_check(file->volume, file->mount_id);
    if (checked != FR_OK) {
        return checked;
    }
    if (file->flags & FILE_ERROR) {
        return FR_RW_ERROR;
    }
    if (!flush_buffer(file)) {
        return fail(file);
    }
    Volume* volume = file->volume;
    const bool writable = (file->flags & MODE_WRITE) != 0;
    if (offset > file->file_size && !writable) {
        offset = file->file_size;
    }
    file->fptr = 0;
    file->sectors_left = 1;
    file->chain_run = 0;
    if (offset == 0) {
        return FR_OK;
    }
    uint32_t cluster = file->start_cluster;
    if (cluster == 0) {
        // Without write access nothing is allocated: a size without a chain is damage.
        if (!writable) {
            return fail(file);
        }
        cluster = fs_chain_extend(volume, 0);
        if (cluster == 0) {
            return FR_OK; // no free cluster: the file stays empty
        }
    }
    // Checked before any sector is computed from it: a damaged entry would otherwise send the
    // seek to sector 0 or 1 as file data.
    if (!fs_cluster_valid(volume, cluster)) {
        return fail(file);
    }
    file->start_cluster = cluster;
    file->current_cluster = cluster;
    const uint32_t cluster_bytes = volume->cluster_size * FS_SECTOR_SIZE;
    // The end of what the chain now covers, recorded even when the walk fails part-way, so that
    // the close keeps the clusters a stretch allocated instead of losing them.
    uint32_t reached = 0;
    FsResult result = FR_OK;
    for (;;) {
        if (offset <= cluster_bytes) {
            const uint32_t s = (offset - 1) / FS_SECTOR_SIZE;
            file->current_sector = fs_cluster_sector(volume, file->current_cluster) + s;
            reached = file->fptr + offset;
            if (offset % FS_SECTOR_SIZE != 0 &&
                card_read(volume->drive_number, file->buffer, file->current_sector, 1) != DR_OK) {
                result = fail(file);
                break;
            }
            file->sectors_left = static_cast<uint8_t>(volume->cluster_size - s);
            file->fptr += offset;
            break;
        }
        const uint32_t next =
            writable ? fs_chain_extend(volume, file->current_cluster) : follow_chain(file);
        if (next == 0) {
            offset = cluster_bytes; // the file ends here: no free cluster, or a free entry
            continue;
        }
        if (!fs_cluster_valid(volume, next)) {
            reached = file->fptr + cluster_bytes;
            result = fail(file);
            break;
        }
        file->fptr += cluster_bytes;
        offset -= cluster_bytes;
        file->current_cluster = next;
    }
    if (writable && reached > file->file_size) {
        file->file_size = reached;
        file->flags |= FILE_MODIFIED;
    }
    return result;
}
