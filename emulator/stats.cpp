/*
 * Turns the link, bridge and card counters into one JSON object and saves it to a file. The text
 * is built completely in memory before it is written, and a failure to open, write or close the
 * file comes back as false with a message.
 */
#include "stats.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

std::string stats_json(const LinkCounters& link, const BridgeCounters& bridge, const Card& card) {
    // Names go between the quotes unchanged, so they must need no JSON escaping.
    auto field = [](const char* name, uint64_t value) {
        return std::string("\"") + name + "\": " + std::to_string(value);
    };
    std::string json =
        "{\n  " + field("bytes_from_host", link.bytes_from_host) + ",\n  " +
        field("bytes_to_host", link.bytes_to_host) + ",\n  \"bridge_commands\": {" +
        field("handshake", bridge.handshake) + ", " + field("config", bridge.config) + ", " +
        field("control", bridge.control) + ", " + field("exchange", bridge.exchange) + ", " +
        field("readback", bridge.readback) + ", " + field("unknown", bridge.unknown) + "},\n  " +
        field("data_bytes", bridge.data_bytes) + ",\n  " +
        field("replies_corrupted", bridge.replies_corrupted) + ",\n  \"card_commands\": {";
    // The comma goes before each entry except the first, so an empty map yields {}.
    bool first = true;
    for (const auto& [name, count] : card.command_counts) {
        json += (first ? "" : ", ") + field(name.c_str(), count);
        first = false;
    }
    json += "},\n  " + field("sectors_read", card.sectors_read) + ",\n  " +
            field("sectors_written", card.sectors_written) + ",\n  " +
            field("sectors_erased", card.sectors_erased) + "\n}\n";
    return json;
}

bool stats_write(const std::string& path, const LinkCounters& link, const BridgeCounters& bridge,
                 const Card& card, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        error = "cannot write the statistics to " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string json = stats_json(link, bridge, card);
    bool ok = std::fwrite(json.data(), 1, json.size(), file) == json.size();
    // Buffered data may reach the disk only at fclose, so its result counts too. It stands first
    // in the condition so that the file is closed even after a short write.
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        error = "cannot write the statistics to " + path;
    }
    return ok;
}
