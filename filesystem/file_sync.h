// Bringing what the module holds in memory onto the card.
#pragma once

#include "filesystem/ombrel.h"

// Writes the window back (with the FAT copies), rewrites a changed FAT32 FSInfo record and asks
// the card to finish its writes. FR_OK or FR_RW_ERROR.
FsResult fs_sync_volume(Volume* volume);
