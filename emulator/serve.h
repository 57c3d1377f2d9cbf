// Serves the bridge on a pseudo-terminal, optionally for a child command.
#pragma once

#include "bridge_side.h"
#include "card_model.h"
#include "options.h"
#include "stats.h"

// Creates the terminal, starts the command (if any) and serves until it exits or, without one,
// until interrupted. Returns the exit status for tavrek-sim.
int serve_run(const SimOptions& options, Card& card, BridgeSide& bridge, LinkCounters& link);
