// Scripted runs: --echo shows each line read after its prompt, --check turns any reported failure
// into exit status 3; without them output and status are as ever. Also the open-file guard of fu
// and fn, which holds for a file open with write access only.
#include <string>
#include <vector>

#include "tests/system/volume_fixture.h"

namespace {

const std::string QUESTION = "\nThe card will be formatted. Are you sure? (Y/n)=";

class ScriptedRun : public VolumeTest {
  protected:
    void SetUp() override {
        VolumeTest::SetUp();
        make_volume(16, 16384, 4);
    }

    // The monitor with `monitor_args`, inside tavrek-sim on the image.
    Transcript monitor(const std::string& input, const std::vector<std::string>& monitor_args,
                       const std::vector<std::string>& sim_options = {}) {
#ifdef TAVREK_SIM_BIN
        std::vector<std::string> args{"--image", image};
        args.insert(args.end(), sim_options.begin(), sim_options.end());
        args.insert(args.end(), {"--", monitor_program()});
        args.insert(args.end(), monitor_args.begin(), monitor_args.end());
        return run_transcript(TAVREK_SIM_BIN, args, input, {}, 120000);
#else
        (void)input, (void)monitor_args, (void)sim_options;
        return {};
#endif
    }
};

} // namespace

TEST_F(ScriptedRun, EchoWritesEachLineAfterItsPrompt) {
    put("A.TXT", pattern(10, 3));
    const std::string script = "fi\r\nfo 1 NOPE.TXT\nbe 0\n5\n\n.\nfm 0 4096\nn\nxx\n";
    Transcript t = monitor(script, {"--echo"});
    EXPECT_EQ(t.output, BANNER +
                            ">fi\nrc=0 FR_OK\n>fo 1 NOPE.TXT\nrc=2 FR_NO_FILE\n>be 0\n"
                            "0000 00-5\n0001 00-\n0002 00-.\n>fm 0 4096\n" +
                            QUESTION + "n\n>xx\n>\n");
    EXPECT_EQ(t.status, 0); // without --check a failure leaves the status alone

    // Without the option the same script prints exactly what it always did.
    t = monitor(script, {});
    EXPECT_EQ(t.output, BANNER + ">rc=0 FR_OK\n>rc=2 FR_NO_FILE\n>0000 00-0001 00-0002 00->" +
                            QUESTION + ">>\n");
    EXPECT_EQ(t.status, 0);
}

TEST_F(ScriptedRun, CheckGivesStatus3AfterAnyReportedFailure) {
    put("A.TXT", pattern(100, 4));
    struct Case {
        const char* name;
        std::string script;
        int status;
    };
    const Case cases[] = {
        {"all well",
         "fi\nfo 1 A.TXT\nfr 100\nfd 10\nfe 5\nfc\nbr 0 8\nbw 2000\ndi\ndd 0\nfl\nfs\nfm 0 4096\n"
         "n\nbe 0\nzz\n.\nbd 0\n",
         0},
        {"result", "fi\nfo 1 NOPE.TXT\nfi\n", 3},
        {"before fi", "fl\n", 3},
        {"transfer rc", "br 0 9\nbr 0\n", 3},
        {"dump rc", "dd 0xFFFFFFF0\n", 3},
        {"short read", "fi\nfo 1 A.TXT\nfr 101\nfc\n", 3},
        {"copy error", "fi\nfx A.TXT A.TXT\n", 3},
        {"format refused", "fi\nfm 0 1000\nY\n", 3},
    };
    for (const Case& c : cases) {
        Transcript checked = monitor(c.script, {"--check"});
        EXPECT_EQ(checked.status, c.status) << c.name << "\n" << checked.output;
        // The option changes the status only.
        Transcript plain = monitor(c.script, {});
        EXPECT_EQ(checked.output, plain.output) << c.name;
        EXPECT_EQ(plain.status, 0) << c.name;
    }

    Transcript t = monitor("di\n", {"--check", "--echo"}, {"--fault", "init-never"});
    EXPECT_EQ(t.output, BANNER + ">di\nrc=1\n>\n");
    EXPECT_EQ(t.status, 3);
}

// A file open for reading never writes on close, so its entry can be moved or removed; a file
// open for writing stays protected (FileCommands covers that side).
TEST_F(ScriptedRun, FileOpenForReadingCanBeRenamedAndRemoved) {
    const std::vector<uint8_t> data = pattern(10, 5);
    put("A.TXT", data);
    Transcript t = monitor("fi\nfo 1 A.TXT\nfn A.TXT B.TXT\nfd 10\nfu B.TXT\nfc\n"
                           "fo 0x03 C.TXT\nfo 0x13 C.TXT\nfu C.TXT\nfc\nfu C.TXT\n",
                           {});
    const std::string ok = "rc=0 FR_OK\n>";
    EXPECT_EQ(t.output, BANNER + ">" + ok + ok + ok + dump_text(data.data(), 10, 0) + ">" + ok +
                            ok + "rc=2 FR_NO_FILE\n>" + ok + "rc=6 FR_DENIED\n>" + ok + ok + "\n");
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(list("/").find("A       TXT"), std::string::npos);
    EXPECT_TRUE(root_entry(image_bytes(), "B       TXT").empty());
    std::string report;
    EXPECT_TRUE(fsck(&report)) << report;
}
