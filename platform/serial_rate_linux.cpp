#include "platform/serial_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

int32_t serial_set_rate(int32_t fd, uint32_t bit_rate) {
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return 0;
    }
    // BOTHER takes the rate as a plain number, so rates such as 312500 need no table entry.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    tio.c_cflag |= BOTHER;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT);
    tio.c_cflag |= BOTHER << IBSHIFT;
    tio.c_ispeed = bit_rate;
    tio.c_ospeed = bit_rate;
    return ioctl(fd, TCSETS2, &tio) == 0 ? 1 : 0;
}
