// Shared set-up of the module tests: a fresh registry and a volume built on the RAM card.
#pragma once

#include <gtest/gtest.h>

#include "filesystem/mount.h"
#include "filesystem/ombrel.h"
#include "tests/filesystem/volume_builder.h"
#include "tests/support/ram_card.h"

class FsTest : public ::testing::Test {
  protected:
    Volume volume{};
    Layout layout;

    void SetUp() override { fs_mount(0, nullptr); }
    void TearDown() override { fs_mount(0, nullptr); }

    // Builds `l` on the card, registers `volume` and mounts it; counters start at zero after.
    FsResult mount(const Layout& l) {
        layout = l;
        build_volume(layout);
        return remount();
    }

    // Registers the record afresh and mounts whatever the card holds now.
    FsResult remount() {
        fs_mount(0, &volume);
        const char* path = "";
        Volume* mounted = nullptr;
        const FsResult result = fs_ensure_mounted(&path, &mounted, 0);
        ram_card_clear_counters();
        return result;
    }
};
