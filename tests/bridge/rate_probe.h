#pragma once

#include <cstdint>

// Output bit rate of an open terminal as the kernel holds it, or 0.
uint32_t probe_output_rate(int fd);

// 1 when the terminal runs 8N1 with RTS/CTS and no input or output processing.
int probe_raw_8n1_rtscts(int fd);
