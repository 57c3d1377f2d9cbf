// The statistics of --stats, written as one JSON object at exit.
#pragma once

#include <cstdint>
#include <string>

#include "bridge_side.h"
#include "card_model.h"

struct LinkCounters {
    uint64_t bytes_from_host = 0;
    uint64_t bytes_to_host = 0;
};

std::string stats_json(const LinkCounters& link, const BridgeCounters& bridge, const Card& card);

bool stats_write(const std::string& path, const LinkCounters& link, const BridgeCounters& bridge,
                 const Card& card, std::string& error);
