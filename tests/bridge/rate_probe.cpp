// Reads terminal settings back through termios2, which clashes with <termios.h>.
#include "tests/bridge/rate_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

uint32_t probe_output_rate(int fd) {
    struct termios2 tio;
    // On failure the 0 cannot match a real rate, so the comparing test fails.
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return 0;
    }
    return tio.c_ospeed;
}

int probe_raw_8n1_rtscts(int fd) {
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return 0;
    }
    // CSIZE spans several bits, so it is compared whole; a clear CSTOPB means one stop bit.
    bool data = (tio.c_cflag & CSIZE) == CS8 && (tio.c_cflag & (PARENB | CSTOPB)) == 0;
    bool flow = (tio.c_cflag & CRTSCTS) != 0 && (tio.c_iflag & (IXON | IXOFF)) == 0;
    // ICANON would hold bytes until a line end, and ISIG would turn some into signals.
    bool raw = (tio.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (tio.c_oflag & OPOST) == 0 &&
               (tio.c_iflag & (ICRNL | INLCR | IGNCR)) == 0;
    return data && flow && raw ? 1 : 0;
}
