// Captures what a piece of code prints on standard output.
#pragma once

#include <functional>
#include <string>

std::string capture_stdout(const std::function<void()>& body);
