// tavrek-sim: the serial SPI bridge and an SD/MMC card in SPI mode over an image file.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "bridge_side.h"
#include "card_model.h"
#include "image.h"
#include "options.h"
#include "registers.h"
#include "serve.h"
#include "stats.h"

// Each stage needs the one before it: the sector count of the opened image sizes the registers,
// which in turn power on the card. Exit status is 2 for a bad command line and 1 for a failed
// setup; otherwise it comes from serve_run.
int main(int argc, char** argv) {
    SimOptions options;
    std::string error;
    switch (options_parse(argc, argv, options, error)) {
    case ParseResult::HELP:
        std::fputs(options_help_text().c_str(), stdout);
        return 0;
    case ParseResult::VERSION:
        std::printf("tavrek-sim %s\n", TAVREK_VERSION);
        return 0;
    case ParseResult::ERROR:
        std::fprintf(stderr, "tavrek-sim: %s\n", error.c_str());
        return 2;
    case ParseResult::OK:
        break;
    }

    Image image;
    std::string note;
    if (!image_open(options.image, options.size, options.size_given, image, error, note)) {
        std::fprintf(stderr, "tavrek-sim: %s\n", error.c_str());
        return 1;
    }
    if (!note.empty()) {
        std::fprintf(stderr, "tavrek-sim: %s\n", note.c_str());
    }
    CardRegisters regs;
    if (!registers_derive(options.kind, image.sectors, regs, error, note)) {
        std::fprintf(stderr, "tavrek-sim: %s\n", error.c_str());
        // A refused card leaves no image behind that this run made.
        if (image.created) {
            // The name goes before the descriptor is closed; POSIX keeps the file itself until
            // image_close. An image that existed before this run is kept.
            unlink(options.image.c_str());
        }
        image_close(image);
        return 1;
    }
    if (!note.empty()) {
        std::fprintf(stderr, "tavrek-sim: %s\n", note.c_str());
    }
    // Given registers replace derived ones, so this must follow registers_derive. The sector count
    // is 32 bits wide: an image of 4294967296 sectors (2 TiB) is served as 4294967295.
    if (options.csd) {
        regs.csd = *options.csd;
        // A given CSD may claim any size; the card serves what the image holds.
        regs.sector_count =
            image.sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(image.sectors);
    }
    if (options.cid) {
        regs.cid = *options.cid;
    }
    if (options.ocr) {
        regs.ocr = *options.ocr;
    }
    if (options.sd_status) {
        regs.sd_status = *options.sd_status;
    }

    CardConfig config;
    config.kind = options.kind;
    config.timing = options.timing;
    config.faults = options.card_faults;
    config.ocr_given = options.ocr.has_value();
    config.trace = options.trace;
    Card card;
    // The card keeps a pointer to `image`, so the image is closed after serving and statistics are
    // done.
    card_power_on(card, config, regs, &image);
    BridgeSide bridge;
    bridge_side_init(bridge, options.bridge_faults);
    LinkCounters link;

    int status = serve_run(options, card, bridge, link);
    if (!options.stats_path.empty() &&
        !stats_write(options.stats_path, link, bridge.counters, card, error)) {
        std::fprintf(stderr, "tavrek-sim: %s\n", error.c_str());
        // A failed statistics file turns success into 1 but never hides a nonzero status from
        // serve_run.
        if (status == 0) {
            status = 1;
        }
    }
    image_close(image);
    return status;
}
