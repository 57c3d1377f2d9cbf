/*
 * Defines the card layer's shared state, starting uninitialised with no transfer open.
 */
#include "card/card_state.h"

DiskStatus drive_status = ST_NOT_INITIALISED;
CardTypeFlags card_type = 0;
CardTiming card_timing = CARD_TIMING_START;
OpenTransfer open_transfer = OPEN_TRANSFER_NONE;
