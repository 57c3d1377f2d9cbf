#include "platform/serial.h"

#include <cstdio>
#include <windows.h>

// A port handle travels in SerialPort::fd: Windows keeps kernel handles within 32 significant bits
// (HandleToLong/LongToHandle), and INVALID_HANDLE_VALUE becomes -1, the value of SERIAL_NONE.
namespace {

HANDLE handle_of(SerialPort port) {
    return LongToHandle(port.fd);
}

// The read time-outs the port has now. A read of n bytes usually waits 100 + n ms, as set at
// the open; a read that waits longer (bytes still crossing the line) or not at all sets its own.
struct ReadTimeouts {
    DWORD interval;
    DWORD multiplier;
    DWORD constant;
};
constexpr ReadTimeouts USUAL_READ = {0, 1, 100};
ReadTimeouts read_timeouts = USUAL_READ;

void apply_read_timeouts(HANDLE handle, uint32_t count, uint32_t timeout_ms) {
    ReadTimeouts wanted = {0, 0, timeout_ms};
    if (timeout_ms == 0) {
        wanted = {MAXDWORD, 0, 0}; // return at once with what is waiting
    } else if (timeout_ms == USUAL_READ.constant + count) {
        wanted = USUAL_READ;
    }
    if (wanted.interval == read_timeouts.interval &&
        wanted.multiplier == read_timeouts.multiplier &&
        wanted.constant == read_timeouts.constant) {
        return;
    }
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = wanted.interval;
    timeouts.ReadTotalTimeoutMultiplier = wanted.multiplier;
    timeouts.ReadTotalTimeoutConstant = wanted.constant;
    timeouts.WriteTotalTimeoutMultiplier = 1;
    timeouts.WriteTotalTimeoutConstant = 300;
    SetCommTimeouts(handle, &timeouts);
    read_timeouts = wanted;
}

// 8N1 at the caller's rate, RTS/CTS flow control, DTR off, no XON/XOFF, NUL bytes kept.
void put_line_settings(DCB* dcb, uint32_t bit_rate) {
    ZeroMemory(dcb, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    dcb->BaudRate = bit_rate;
    dcb->fBinary = 1;
    dcb->fParity = 0;
    dcb->fOutxCtsFlow = 1;
    dcb->fOutxDsrFlow = 0;
    dcb->fDtrControl = DTR_CONTROL_DISABLE;
    dcb->fDsrSensitivity = 0;
    dcb->fTXContinueOnXoff = 1;
    dcb->fOutX = 0;
    dcb->fInX = 0;
    dcb->fErrorChar = 0;
    dcb->fNull = 0;
    dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb->fAbortOnError = 0;
    dcb->XonLim = 10;
    dcb->XoffLim = 10;
    dcb->ByteSize = 8;
    dcb->Parity = NOPARITY;
    dcb->StopBits = ONESTOPBIT;
    dcb->XonChar = 0x11;
    dcb->XoffChar = 0x13;
    dcb->ErrorChar = static_cast<char>(0xFF);
    dcb->EofChar = static_cast<char>(0xFF);
    dcb->EvtChar = 0x00;
}

} // namespace

int32_t serial_port_name(uint32_t port_number, char* name, uint32_t size) {
    std::snprintf(name, size, "\\\\.\\COM%lu", static_cast<unsigned long>(port_number));
    return 1;
}

const char* serial_naming_text() {
    return "Port n is the Windows device \\\\.\\COM<n>: -pb3 opens COM3, and the same form\n"
           "reaches COM10 and above (-pb12 opens \\\\.\\COM12).";
}

void serial_port_label(uint32_t port_number, char* label, uint32_t size) {
    serial_port_name(port_number, label, size);
}

SerialPort serial_open(const char* name, uint32_t bit_rate, int32_t* error) {
    // Share mode 0 makes the open exclusive among Windows programs; it takes no host-wide lock.
    HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // A COM port another program holds answers "access denied".
        *error = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION
                     ? SERIAL_ERROR_IN_USE
                     : static_cast<int32_t>(code);
        return SERIAL_NONE;
    }
    DCB dcb;
    put_line_settings(&dcb, bit_rate);
    SetCommState(handle, &dcb);

    // Fixed time-outs in place of each call's own (POSIX): reads 100 + n ms, writes 300 + n ms.
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 1;
    timeouts.ReadTotalTimeoutConstant = 100;
    timeouts.WriteTotalTimeoutMultiplier = 1;
    timeouts.WriteTotalTimeoutConstant = 300;
    SetCommTimeouts(handle, &timeouts);
    read_timeouts = USUAL_READ;

    // Refused by ports without modem lines (a pseudo-terminal under wine); the handshake decides.
    EscapeCommFunction(handle, CLRDTR);
    return SerialPort{HandleToLong(handle)};
}

void serial_error_text(int32_t error, char* text, uint32_t size) {
    if (size == 0) {
        return;
    }
    if (error == SERIAL_ERROR_IN_USE) {
        std::snprintf(text, size, "port in use");
        return;
    }
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(error), 0, text, size, nullptr);
    // The system's messages end in a full stop and CR LF: the line has its own end.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == '.' || text[length - 1] == ' ')) {
        --length;
    }
    if (length == 0) {
        std::snprintf(text, size, "system error %lu", static_cast<unsigned long>(error));
        return;
    }
    text[length] = '\0';
}

uint32_t serial_read(SerialPort port, uint8_t* data, uint32_t count, uint32_t timeout_ms) {
    apply_read_timeouts(handle_of(port), count, timeout_ms);
    DWORD got = 0;
    if (!ReadFile(handle_of(port), data, count, &got, nullptr)) {
        // A port that fails at once (its device gone) waits like a silent line, instead of
        // letting the card layer's polling spin.
        Sleep(timeout_ms);
        return 0;
    }
    return got;
}

uint32_t serial_write(SerialPort port, const uint8_t* data, uint32_t count,
                      uint32_t /*timeout_ms*/) {
    DWORD put = 0;
    if (!WriteFile(handle_of(port), data, count, &put, nullptr)) {
        return 0;
    }
    return put;
}

uint32_t serial_waiting(SerialPort port) {
    DWORD errors = 0;
    COMSTAT status;
    if (!ClearCommError(handle_of(port), &errors, &status)) {
        return 0;
    }
    return status.cbInQue;
}

void serial_purge(SerialPort port) {
    PurgeComm(handle_of(port), PURGE_RXCLEAR);
}

void serial_close(SerialPort port) {
    if (port.fd >= 0) {
        CloseHandle(handle_of(port));
    }
}
