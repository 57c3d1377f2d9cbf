// The fixture of the tests that check the module against dosfstools and mtools, over the RAM
// card double: the tools it needs are there (otherwise the test is skipped), the tools'
// environment is set, a scratch directory holds the card image, and the module is unmounted
// before and after. Derive from ToolFixture<::testing::Test> or ToolFixture<TestWithParam<P>>;
// an own SetUp calls ToolFixture::SetUp() first and returns when it skipped or failed.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "filesystem/ombrel.h"
#include "tests/support/host_tools.h"
#include "tests/support/ram_card.h"

template <typename Base>
class ToolFixture : public Base {
  protected:
    // `prefix` names the scratch directory (/tmp/<prefix>-XXXXXX).
    ToolFixture(const char* prefix, std::initializer_list<const char*> tools)
        : prefix_(prefix), tools_(tools) {}

    std::string dir;
    std::string image; // <dir>/card.img
    std::string drive; // the image as an mtools -i argument

    void SetUp() override {
        if (const char* missing = missing_tool(tools_)) {
            GTEST_SKIP() << missing << " is not installed";
        }
        tool_environment();
        dir = make_temp_dir(prefix_);
        ASSERT_FALSE(dir.empty());
        image = dir + "/card.img";
        drive = shell_quote(image);
        fs_mount(0, nullptr);
    }

    void TearDown() override {
        fs_mount(0, nullptr);
        ram_card_close();
        remove_temp_dir(dir);
    }

    // SetUp ran through: the test may go on.
    bool ready() const { return !this->IsSkipped() && !this->HasFatalFailure(); }

  private:
    const char* prefix_;
    std::vector<const char*> tools_;
};
