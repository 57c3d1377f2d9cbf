// The command line of tavrek-sim.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge_side.h"
#include "card_model.h"

struct SimOptions {
    std::string image = "card.img";
    uint64_t size = 128ull << 20;
    bool size_given = false;
    CardKind kind = CardKind::SD_HC;
    uint32_t port = 1;
    std::optional<std::array<uint8_t, 16>> csd;
    std::optional<std::array<uint8_t, 16>> cid;
    std::optional<uint32_t> ocr;
    std::optional<std::array<uint8_t, 64>> sd_status;
    CardTiming timing;
    CardFaults card_faults;
    BridgeFaults bridge_faults;
    uint32_t pace_bps = 0; // 0: unpaced
    uint32_t latency_ms = 0;
    std::string stats_path;
    std::string link_path;
    bool trace = false;
    std::vector<std::string> command; // after "--"
};

enum class ParseResult : uint8_t { OK, HELP, VERSION, ERROR };

ParseResult options_parse(int argc, const char* const* argv, SimOptions& options,
                          std::string& error);

// Parses a --fault form into `options`; false with a message for an unknown or malformed one.
bool options_parse_fault(const std::string& form, SimOptions& options, std::string& error);

// Parses SIZE: bytes, or with K, M, G or T (binary multiples).
bool options_parse_size(const std::string& text, uint64_t& size);

extern const char* const SIM_HELP_TEXT;
