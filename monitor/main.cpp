/*
 * Hands the command line to monitor_main and exits with its status.
 */
#include "monitor/monitor.h"

int main(int argc, char** argv) {
    return monitor_main(argc, argv);
}
