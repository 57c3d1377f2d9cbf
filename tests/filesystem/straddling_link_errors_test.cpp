// Growing a FAT12 chain whose last entry lies across two FAT sectors reads that entry twice:
// once to find the chain's end, once more to choose a cluster whose link can be cut safely. A
// read that fails at any of those points is an error, and nothing is written to the FAT.
#include "filesystem/window.h"
#include "tests/filesystem/fs_fixture.h"

namespace {

class StraddlingLinkErrors : public FsTest {};

TEST_F(StraddlingLinkErrors, EndThatCannotBeReadAgainIsAnErrorAndLinksNothing) {
    // 1000 clusters, a three-sector FAT: the entry of 682 spans its second and third sectors.
    for (uint32_t failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        ASSERT_EQ(mount(layout_for(12, 1000, 1)), FR_OK);
        set_fat(layout, 681, 682);
        set_fat(layout, 682, 0xFFF);
        volume.window_sector = 0;
        ram_card_clear_counters();
        ram_card_fail_read(failing);
        EXPECT_EQ(fs_chain_extend(&volume, 682), 1u);
        EXPECT_EQ(fs_window_load(&volume, 0), 1);
        EXPECT_EQ(ram_card_counters().write_calls, 0u);
        EXPECT_EQ(get_fat(layout, 682, 0), 0xFFFu);
        EXPECT_EQ(get_fat(layout, 683, 0), 0u);
    }
}

} // namespace
