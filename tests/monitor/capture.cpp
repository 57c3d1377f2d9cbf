/*
 * Redirects descriptor 1 to a temporary file around the body, flushing stdout before each switch
 * so that buffered text lands on the right side.
 */
#include "tests/monitor/capture.h"

#include <cstdio>
#include <unistd.h>

std::string capture_stdout(const std::function<void()>& body) {
    std::fflush(stdout);
    int saved = dup(1);
    FILE* sink = std::tmpfile();
    dup2(fileno(sink), 1);
    body();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    std::rewind(sink);
    int c;
    while ((c = std::fgetc(sink)) != EOF) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(sink);
    return text;
}
