#include "platform/serial.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/serial_rate.h"

namespace {

int64_t now_ms() {
    return clock_ticks() / (clock_ticks_per_second() / 1000);
}

// Milliseconds left until deadline, never negative.
int remaining_ms(int64_t deadline) {
    int64_t left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

void set_raw_8n1(int fd) {
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        return;
    }
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | HUPCL);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
}

constexpr uint32_t VARIABLE_SIZE = 24;

// Writes the name of port n's variable (TAVREK_COM<n>) and returns its value, null when unset.
const char* port_variable(uint32_t port_number, char (&variable)[VARIABLE_SIZE]) {
    std::snprintf(variable, sizeof variable, "TAVREK_COM%lu",
                  static_cast<unsigned long>(port_number));
    return std::getenv(variable);
}

} // namespace

int32_t serial_port_name(uint32_t port_number, char* name, uint32_t size) {
    char variable[VARIABLE_SIZE];
    const char* path = port_variable(port_number, variable);
    if (path != nullptr) {
        std::snprintf(name, size, "%s", path);
        return 1;
    }
    if (port_number == 0) {
        if (size > 0) {
            name[0] = '\0';
        }
        return 0;
    }
    std::snprintf(name, size, "/dev/ttyS%lu", static_cast<unsigned long>(port_number - 1));
    return 1;
}

const char* serial_naming_text() {
    return "Port n is the device named by the environment variable TAVREK_COM<n> when it is\n"
           "set, otherwise /dev/ttyS<n-1> (port 0 only through the variable): -pb1 opens\n"
           "/dev/ttyS0, TAVREK_COM1=/dev/ttyUSB0 tavrek opens /dev/ttyUSB0.";
}

void serial_port_label(uint32_t port_number, char* label, uint32_t size) {
    char variable[VARIABLE_SIZE];
    const char* path = port_variable(port_number, variable);
    if (path != nullptr) {
        std::snprintf(label, size, "%s=%s", variable, path);
    } else if (port_number == 0) {
        std::snprintf(label, size, "%s", variable);
    } else {
        serial_port_name(port_number, label, size);
    }
}

SerialPort serial_open(const char* name, uint32_t bit_rate, int32_t* error) {
    int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY: another program made the terminal exclusive with TIOCEXCL.
        *error = errno == EBUSY ? SERIAL_ERROR_IN_USE : errno;
        return SERIAL_NONE;
    }
    // TIOCEXCL does not keep root out, the lock keeps out every process that also takes it.
    // (Windows: share mode 0 of CreateFileA makes the open exclusive.)
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? SERIAL_ERROR_IN_USE : errno;
        close(fd);
        return SERIAL_NONE;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        *error = errno; // ENOTTY: a plain file or /dev/null, no terminal
        close(fd);
        return SERIAL_NONE;
    }
    set_raw_8n1(fd);
    serial_set_rate(fd, bit_rate);
    int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIC, &dtr); // fails on devices without modem lines; the handshake decides
    return SerialPort{fd};
}

void serial_error_text(int32_t error, char* text, uint32_t size) {
    if (error == SERIAL_ERROR_IN_USE) {
        std::snprintf(text, size, "port in use");
    } else if (error == ENOTTY) {
        std::snprintf(text, size, "not a serial port (%s)", std::strerror(error));
    } else {
        std::snprintf(text, size, "%s", std::strerror(error));
    }
}

// Each call counts its own time-out against a monotonic deadline (Windows: COMMTIMEOUTS set once).
uint32_t serial_read(SerialPort port, uint8_t* data, uint32_t count, uint32_t timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    uint32_t done = 0;
    while (done < count) {
        ssize_t got = read(port.fd, data + done, count - done);
        if (got > 0) {
            done += static_cast<uint32_t>(got);
            continue;
        }
        int wait = remaining_ms(deadline);
        if (wait == 0) {
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno != EAGAIN) {
            // The device is gone (a hung-up terminal): nothing can arrive, so wait out the time-out
            // as a silent line would instead of spinning.
            poll(nullptr, 0, wait);
            break;
        }
        pollfd ready{port.fd, POLLIN, 0};
        if (poll(&ready, 1, wait) > 0 && (ready.revents & (POLLHUP | POLLERR)) != 0 &&
            (ready.revents & POLLIN) == 0) {
            poll(nullptr, 0, remaining_ms(deadline));
            break;
        }
    }
    return done;
}

uint32_t serial_write(SerialPort port, const uint8_t* data, uint32_t count, uint32_t timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    uint32_t done = 0;
    while (done < count) {
        ssize_t put = write(port.fd, data + done, count - done);
        if (put > 0) {
            done += static_cast<uint32_t>(put);
            continue;
        }
        int wait = remaining_ms(deadline);
        if (wait == 0) {
            break;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && errno != EAGAIN) {
            break;
        }
        pollfd ready{port.fd, POLLOUT, 0};
        poll(&ready, 1, wait);
    }
    return done;
}

uint32_t serial_waiting(SerialPort port) {
    int waiting = 0;
    if (ioctl(port.fd, FIONREAD, &waiting) != 0 || waiting < 0) {
        return 0;
    }
    return static_cast<uint32_t>(waiting);
}

void serial_purge(SerialPort port) {
    tcflush(port.fd, TCIFLUSH);
}

void serial_close(SerialPort port) {
    if (port.fd >= 0) {
        close(port.fd);
    }
}
