// The command line of tavrek-sim.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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

// One option of the command line. The parser and the help text both read this table, so an
// option cannot be parsed without being described, nor described without being parsed.
struct SimOption {
    const char* section; // the help text's heading for this option and those after it, or nullptr
    const char* name;    // "--image"
    const char* alias;   // "-h", or nullptr
    const char* value;   // the value's name in the help text ("PATH"); nullptr: a switch
    // Reads the value (empty for a switch) into the options. On false, `error` says why, or
    // stays empty for the usual "bad value" message. nullptr: the option ends the parse.
    bool (*parse)(const std::string& value, SimOptions& options, std::string& error);
    ParseResult ends; // what the parse returns when `parse` is nullptr
    const char* help; // its help lines, '\n' between them
};

// One form of --fault: NAME, or NAME:ARG... with as many arguments as `args` names.
struct SimFaultForm {
    const char* name; // "read-error"
    const char* args; // "SECTOR", "PPM:SEED"; "" for none
    // Reads the arguments into the options; false for a malformed one.
    bool (*parse)(const std::vector<std::string>& args, SimOptions& options);
    const char* help; // its help lines, '\n' between them
};

std::span<const SimOption> options_table();
std::span<const SimFaultForm> options_fault_forms();

// The whole --help text, with every option and fault form of the tables.
std::string options_help_text();

ParseResult options_parse(int argc, const char* const* argv, SimOptions& options,
                          std::string& error);

// Parses a --fault form into `options`; false with a message for an unknown or malformed one.
bool options_parse_fault(const std::string& form, SimOptions& options, std::string& error);

// Parses SIZE: bytes, or with K, M, G or T (binary multiples).
bool options_parse_size(const std::string& text, uint64_t& size);
