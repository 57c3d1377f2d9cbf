// Host serial port: the only interface through which the product reaches a serial device.
#pragma once

#include <cstdint>

// An open port; fd < 0 means none. On Windows fd carries the port's HANDLE.
struct SerialPort {
    int32_t fd;
};

constexpr SerialPort SERIAL_NONE = {-1};

// Writes the device name of port `port_number` into `name` (NUL-terminated, cut to `size`).
// POSIX: port n is $TAVREK_COM<n> when set, otherwise /dev/ttyS<n-1>; port 0 only through the
// variable. Windows: "\\.\COM<n>". Returns 0 when there is no such device, 1 otherwise.
int32_t serial_port_name(uint32_t port_number, char* name, uint32_t size);

// How ports are named on this host, for the monitor's help: one or more lines, no final newline.
const char* serial_naming_text();

// Writes how the operator names port `port_number`: "TAVREK_COM1=/dev/pts/3" when the variable
// names it, otherwise the device itself ("/dev/ttyS0", "\\.\COM1").
void serial_port_label(uint32_t port_number, char* label, uint32_t size);

// The error of a failed serial_open that another program holding the port causes.
constexpr int32_t SERIAL_ERROR_IN_USE = -1;

// Opens `name` for exclusive reading and writing: raw 8N1 at `bit_rate`, RTS/CTS, DTR off.
// Returns SERIAL_NONE when the device cannot be opened or locked, with *error set to
// SERIAL_ERROR_IN_USE or the system's error number (errno; GetLastError on Windows).
SerialPort serial_open(const char* name, uint32_t bit_rate, int32_t* error);

// Writes the text of an error of serial_open: "port in use", or the system's own message.
void serial_error_text(int32_t error, char* text, uint32_t size);

// Reads up to `count` bytes, giving up `timeout_ms` after the call began (the link asks 100 +
// count ms, plus the line time of what it wrote before; 0 takes only what is waiting). Returns
// how many arrived.
uint32_t serial_read(SerialPort port, uint8_t* data, uint32_t count, uint32_t timeout_ms);

// Writes `count` bytes, giving up `timeout_ms` after the call began (300 + count ms, on Windows
// the port's fixed time-outs). Returns how many went out; a hard error of the device (gone,
// closed) returns at once.
uint32_t serial_write(SerialPort port, const uint8_t* data, uint32_t count, uint32_t timeout_ms);

// Bytes received and not yet read; 0 when the port cannot tell.
uint32_t serial_waiting(SerialPort port);

// Throws away every byte received and not yet read.
void serial_purge(SerialPort port);

void serial_close(SerialPort port);
