// State of the card layer shared by the bridge link and the card protocol.
#pragma once

#include "card/card.h"

extern DiskStatus drive_status; // starts as ST_NOT_INITIALISED
extern CardTypeFlags card_type; // 0 until a card_init succeeds
